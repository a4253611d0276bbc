import { memo } from 'react';
import { Table, Tag } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import type { CheckRow } from './checks';

export const CHECK_TABLE_WIDTH = 720;

function stateMessage(r: CheckRow): string {
  if (r.error) return r.error;
  return r.msg ? `${r.status} ${r.msg}` : String(r.status);
}

export const checkColumns: ColumnsType<CheckRow> = [
  { title: 'UID', dataIndex: 'uid', width: 130 },
  { title: '行', dataIndex: 'line', width: 60 },
  {
    title: '状态',
    key: 'ok',
    width: 80,
    render: (_, r) => (r.ok ? <Tag color="green">正常</Tag> : <Tag color="red">异常</Tag>),
  },
  { title: '积分', dataIndex: 'points', width: 100 },
  { title: '状态码与消息', key: 'msg', ellipsis: true, render: (_, r) => stateMessage(r) },
  { title: '耗时 (ms)', dataIndex: 'rttMs', width: 96 },
];

// The 账号 tab: the latest account check, on demand or before a timed start.
export const AccountsTab = memo(function AccountsTab({ rows }: { rows: CheckRow[] }) {
  return (
    <Table<CheckRow>
      size="small"
      rowKey="key"
      columns={checkColumns}
      dataSource={rows}
      pagination={{ pageSize: 12, showSizeChanger: false }}
      scroll={{ x: CHECK_TABLE_WIDTH }}
      data-testid="checks"
    />
  );
});
