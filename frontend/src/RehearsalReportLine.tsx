import { Tag, Typography } from 'antd';
import { rehearsalReportLines, type RehearsalReport } from './rehearsalReport';

// The run line's report of the last 演练.
export function RehearsalReportLine({ report }: { report: RehearsalReport | null }) {
  if (!report) return null;
  const [timing, outcome] = rehearsalReportLines(report);
  return (
    <div className="q-run-progress" data-testid="rehearsal-report">
      <Typography.Text>
        <Tag color="purple">演练报告</Tag>
        {timing}
      </Typography.Text>
      <Typography.Text type="secondary">{outcome}</Typography.Text>
    </div>
  );
}
