import { ExperimentOutlined } from '@ant-design/icons';
import { Button, Tooltip } from 'antd';
import type { BusyKey } from './busy';

interface Props {
  busy: BusyKey;
  running: boolean;
  onClick: () => void;
}

// 演练: the monitor as set, against the bundled simulated service.
export function RehearseButton({ busy, running, onClick }: Props) {
  return (
    <Tooltip title="按当前设置对内置模拟服务演练, 不连接真实服务, 不发送通知">
      <Button icon={<ExperimentOutlined />} loading={busy === 'rehearsal'} disabled={running} onClick={onClick}>
        演练
      </Button>
    </Tooltip>
  );
}
