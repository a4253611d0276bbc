import { DownloadOutlined } from '@ant-design/icons';
import { Button } from 'antd';

// 导出 on the 结果 tab: the attempts of the latest run as a CSV file.
export function ExportButton({ busy, onClick }: { busy: boolean; onClick: () => void }) {
  return (
    <div className="q-export">
      <Button size="small" icon={<DownloadOutlined />} loading={busy} onClick={onClick}>
        导出
      </Button>
    </div>
  );
}
