import { Tag, Tooltip, Typography } from 'antd';
import { rehearsalReportLines, type RehearsalReport } from './rehearsalReport';

// The run line's report of the last 演练.
export function RehearsalReportLine({ report }: { report: RehearsalReport | null }) {
  if (!report) return null;
  const [timing, outcome] = rehearsalReportLines(report);
  return (
    <div className="q-run-progress" data-testid="rehearsal-report">
      <Typography.Text>
        <Tooltip title="服务端: 模拟服务记录的到达时刻, 从开始时刻算起">
          <Tag color="purple">演练报告</Tag>
        </Tooltip>
        {timing}
      </Typography.Text>
      <Typography.Text type="secondary">{outcome}</Typography.Text>
    </div>
  );
}
