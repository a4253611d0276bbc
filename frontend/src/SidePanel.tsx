import {
  BellOutlined,
  BorderOutlined,
  CaretRightOutlined,
  SafetyCertificateOutlined,
  ProfileOutlined,
  SaveOutlined,
  ShoppingCartOutlined,
  SyncOutlined,
  TeamOutlined,
  UnorderedListOutlined,
} from '@ant-design/icons';
import {
  Button,
  Col,
  Collapse,
  Divider,
  Form,
  Input,
  InputNumber,
  Row,
  Select,
  Space,
  Switch,
  Tag,
  Tooltip,
  Typography,
} from 'antd';
import type { FormInstance, InputNumberProps } from 'antd';
import type { ReactNode } from 'react';
import type { BusyKey } from './busy';
import type { AccountPreview, Config } from './model';
import type { Bounds, FormValues, SettingsRules } from './settings';
import { RehearseButton } from './RehearseButton';
import { SavedAccounts } from './SavedAccounts';

export interface SideActions {
  preview: () => void;
  save: () => void;
  prizes: () => void;
  scores: () => void;
  records: () => void;
  exchange: () => void;
  check: () => void;
  testNotify: () => void;
  start: () => void;
  rehearse: () => void;
  stop: () => void;
}

interface Props {
  form: FormInstance<FormValues>;
  busy: BusyKey;
  running: boolean;
  // The header's word for what the program is doing.
  status: string;
  previews: AccountPreview[];
  actions: SideActions;
  // The program's limits and defaults, from its settings table; a field the
  // table gives no limit has none on the page either.
  bounds?: Bounds;
  defaults?: SettingsRules['defaults'];
  // The settings record as the calls send it (登录添加 takes its login page).
  currentConfig?: () => Config;
  // The run's countdown or progress, shown under the start button.
  runLine?: ReactNode;
}

const TRANSPORTS = [
  { label: 'HTTP', value: 'http' },
  { label: 'WSS 实验', value: 'wss' },
];

type Limits = { min?: number; max?: number } | undefined;

// A whole-number field within the program's limits for it; the form's
// value and handlers pass through.
function WholeNumber({ limits, ...field }: { limits: Limits } & InputNumberProps<number>) {
  return <InputNumber {...field} min={limits?.min} max={limits?.max} precision={0} style={{ width: '100%' }} />;
}

// A whole-number field with its unit shown after it.
function NumberWithUnit(props: { name: keyof FormValues; limits: Limits; unit: string }) {
  return (
    <Space.Compact block>
      <Form.Item name={props.name} noStyle>
        <WholeNumber limits={props.limits} />
      </Form.Item>
      <Space.Addon>{props.unit}</Space.Addon>
    </Space.Compact>
  );
}

function ActionButton(props: {
  label: string;
  icon: ReactNode;
  busyKey?: BusyKey;
  busy: BusyKey;
  danger?: boolean;
  onClick: () => void;
}) {
  const loading = props.busyKey !== undefined && props.busyKey === props.busy;
  return (
    <Button size="small" icon={props.icon} danger={props.danger} loading={loading} onClick={props.onClick}>
      {props.label}
    </Button>
  );
}

const LEAD_HINT = '首次请求比开始时刻提前发出的毫秒数, 用来抵消网络延迟';

export function SidePanel({ form, busy, running, status, previews, actions, bounds = {}, defaults = {}, currentConfig, runLine }: Props) {
  // The arrival aim needs the service's clock: without 对时 it has no effect.
  const syncClock = Form.useWatch('syncClock', form) !== false;
  return (
    <aside className="q-panel q-side">
      <div className="q-brand">
        <div>
          <Typography.Title level={4}>Quillot</Typography.Title>
          {__QUILLOT_VERSION__ ? (
            <Typography.Text type="secondary" data-testid="version">{`版本 ${__QUILLOT_VERSION__}`}</Typography.Text>
          ) : null}
        </div>
        {status !== '空闲' ? (
          <Tag color={running ? 'processing' : 'orange'} icon={<SyncOutlined spin />} data-testid="status">
            {status}
          </Tag>
        ) : (
          <Tag data-testid="status">{status}</Tag>
        )}
      </div>

      {/* The settings scroll; the actions below them stay in view at any window height. */}
      <div className="q-side-body">
        <Form form={form} layout="vertical" size="small" requiredMark={false} autoComplete="off">
          {/* The program's main input first: it keeps its five lines at any window size. */}
          <Form.Item label="Cookie" name="cookieText" className="q-cookie-item">
            <Input.TextArea
              autoSize={{ minRows: 5, maxRows: 12 }}
              spellCheck={false}
              className="q-cookie"
              placeholder="每行一个账号的 Cookie; 留空则使用已保存的账号"
            />
          </Form.Item>
          <div className="q-accounts">
            {previews.map((p, i) =>
              p.valid ? (
                <Tag key={i} color="blue">
                  {p.uid}
                </Tag>
              ) : (
                <Tag key={i} color="red">
                  {`第${p.line}行`}
                </Tag>
              ),
            )}
          </div>
          <SavedAccounts
            cookieText={() => {
              const v = form.getFieldValue('cookieText');
              return typeof v === 'string' ? v : '';
            }}
            onSaved={() => form.setFieldValue('cookieText', '')}
            config={currentConfig}
          />
          <Divider className="q-side-divider" />
          <Row gutter={8}>
            <Col span={12}>
              <Form.Item label="传输" name="transport">
                <Select options={TRANSPORTS} />
              </Form.Item>
            </Col>
            <Col span={12}>
              <Form.Item label="超时">
                <NumberWithUnit name="timeoutSec" limits={bounds.timeoutSec} unit="s" />
              </Form.Item>
            </Col>
          </Row>
          <Form.Item label="WSS Host" name="wssHost">
            <Input allowClear />
          </Form.Item>
          <Row gutter={8}>
            <Col span={12}>
              <Form.Item label="SID" name="sid">
                <WholeNumber limits={bounds.sid} />
              </Form.Item>
            </Col>
            <Col span={12}>
              <Form.Item label="PID" name="pid">
                <WholeNumber limits={bounds.pid} />
              </Form.Item>
            </Col>
          </Row>
          <Form.Item label="名称" name="name">
            <Input allowClear />
          </Form.Item>
          <Row gutter={8}>
            <Col span={8}>
              <Form.Item label="轮次" name="loops">
                <WholeNumber limits={bounds.loops} />
              </Form.Item>
            </Col>
            <Col span={8}>
              <Form.Item label="间隔">
                <NumberWithUnit name="delayMs" limits={bounds.delayMs} unit="ms" />
              </Form.Item>
            </Col>
            <Col span={8}>
              <Form.Item label="并发" name="concurrency">
                <WholeNumber limits={bounds.concurrency} />
              </Form.Item>
            </Col>
          </Row>
          <Row gutter={8} align="middle">
            <Col span={14}>
              <Form.Item label="开始时间" name="startAt">
                <Input placeholder="YYYY-MM-DD HH:mm:ss" allowClear />
              </Form.Item>
            </Col>
            <Col span={10}>
              <Form.Item label="提前 (ms)" tooltip={LEAD_HINT}>
                <NumberWithUnit name="leadMs" limits={bounds.leadMs} unit="ms" />
              </Form.Item>
            </Col>
          </Row>
          <Row gutter={8} align="middle">
            <Col span={6}>
              <Form.Item label="对时" name="syncClock" valuePropName="checked">
                <Switch />
              </Form.Item>
            </Col>
            <Col span={6}>
              <Form.Item
                label={<span title="首次请求按探测到的路径延迟提前发出, 在开始时刻到达服务器; 需开启对时">对准到达</span>}
                name="aimArrival"
                valuePropName="checked"
              >
                <Switch disabled={!syncClock} />
              </Form.Item>
            </Col>
            <Col span={6}>
              <Form.Item label="直接兑换" name="directExchange" valuePropName="checked">
                <Switch />
              </Form.Item>
            </Col>
            <Col span={6}>
              <Form.Item label="成功停止" name="stopAfterSuccess" valuePropName="checked">
                <Switch />
              </Form.Item>
            </Col>
          </Row>
          <Form.Item label="通知 URL" name="notifyUrl">
            <Input allowClear placeholder="https://…/{title}/{body}" />
          </Form.Item>
          <Collapse
            size="small"
            ghost
            className="q-advanced"
            items={[
              {
                key: 'advanced',
                label: '高级',
                forceRender: true,
                children: (
                  <Form.Item
                    label="登录页"
                    name="loginUrl"
                    tooltip="登录添加打开的网页; 留空使用默认"
                    extra={typeof defaults.loginUrl === 'string' ? `默认: ${defaults.loginUrl}` : undefined}
                  >
                    <Input allowClear placeholder={typeof defaults.loginUrl === 'string' ? defaults.loginUrl : ''} />
                  </Form.Item>
                ),
              },
            ]}
          />
        </Form>
      </div>

      <div className="q-side-foot">
        <Space className="q-actions" wrap size={6}>
          <ActionButton label="账号" icon={<TeamOutlined />} busy={busy} onClick={actions.preview} />
          <ActionButton label="保存" icon={<SaveOutlined />} busy={busy} onClick={actions.save} />
          <ActionButton label="奖品" icon={<UnorderedListOutlined />} busyKey="list" busy={busy} onClick={actions.prizes} />
          <ActionButton label="积分" icon={<SyncOutlined />} busyKey="score" busy={busy} onClick={actions.scores} />
          <ActionButton label="记录" icon={<ProfileOutlined />} busyKey="records" busy={busy} onClick={actions.records} />
          <ActionButton
            label="兑换"
            icon={<ShoppingCartOutlined />}
            busyKey="exchange"
            busy={busy}
            danger
            onClick={actions.exchange}
          />
          <ActionButton label="检查" icon={<SafetyCertificateOutlined />} busyKey="check" busy={busy} onClick={actions.check} />
          <ActionButton label="测试通知" icon={<BellOutlined />} busyKey="notify" busy={busy} onClick={actions.testNotify} />
        </Space>

        <Divider style={{ margin: '10px 0' }} />

        <div className="q-run">
          <Button
            type="primary"
            className="q-run-start"
            icon={<CaretRightOutlined />}
            loading={busy === 'monitor'}
            disabled={running}
            onClick={actions.start}
          >
            开始
          </Button>
          <RehearseButton busy={busy} running={running} onClick={actions.rehearse} />
          <Tooltip title="停止正在进行的监控或演练">
            <Button icon={<BorderOutlined />} disabled={!running} onClick={actions.stop} aria-label="停止监控">
              停止
            </Button>
          </Tooltip>
        </div>
        {runLine}
      </div>
    </aside>
  );
}
