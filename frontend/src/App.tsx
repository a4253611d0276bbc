import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Form } from 'antd';
import { call } from './bridge';
import type { AccountPreview } from './model';
import { asList, flattenRecords, keyByPosition } from './rows';
import type { FormValues } from './settings';
import { SidePanel } from './SidePanel';
import { MainPanel } from './MainPanel';
import { RunProgress } from './RunProgress';
import { RehearsalReportLine } from './RehearsalReportLine';
import { statusWord } from './runStatus';
import { useRunState } from './useRunState';
import { useProgramEvents } from './useProgramEvents';
import { useActions } from './useActions';

// The accounts a run would use: the Cookie box's, by the program's own
// reading of it a moment after the typing stops; with the box empty, the
// saved ones.
function useRunAccounts(cookieText: unknown, saved: number, alive: () => boolean): number {
  const [inBox, setInBox] = useState<number | null>(null);
  useEffect(() => {
    const text = typeof cookieText === 'string' ? cookieText : '';
    if (!text.trim()) {
      setInBox(null);
      return undefined;
    }
    let current = true;
    const timer = setTimeout(() => {
      call<AccountPreview[]>('PreviewAccounts', text)
        .then((list) => {
          if (current && alive()) setInBox(asList<AccountPreview>(list).filter((p) => p.valid).length);
        })
        .catch(() => undefined);
    }, 250);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [cookieText, alive]);
  return inBox ?? saved;
}

export function QuillotPage() {
  const [form] = Form.useForm<FormValues>();
  // Answers that arrive after the page went away are dropped.
  const aliveRef = useRef(true);
  useEffect(() => {
    aliveRef.current = true;
    return () => {
      aliveRef.current = false;
    };
  }, []);
  const alive = useCallback(() => aliveRef.current, []);

  const run = useRunState();
  const program = useProgramEvents(form, run);
  const { actions, busy, previews, prizes, scores, records, currentConfig } = useActions({
    form,
    rules: program.rules,
    run,
    flushEvents: program.flushEvents,
    setChecks: program.setChecks,
    alive,
  });
  const { view } = run;

  const prizeRows = useMemo(() => keyByPosition(prizes), [prizes]);
  const scoreRows = useMemo(() => keyByPosition(scores), [scores]);
  const recordRows = useMemo(() => flattenRecords(records), [records]);
  const accountCount = useRunAccounts(Form.useWatch('cookieText', form), program.savedAccounts, alive);

  return (
    <div className="q-grid">
      <SidePanel
        form={form}
        bounds={program.rules.bounds}
        defaults={program.rules.defaults}
        busy={busy}
        running={view.running !== null}
        status={statusWord(view.running, busy === 'exchange')}
        previews={previews}
        actions={actions}
        currentConfig={currentConfig}
        runLine={
          <>
            <RunProgress progress={view.running ? view.progress : null} summary={view.summary} />
            <RehearsalReportLine report={view.report} />
          </>
        }
      />
      <MainPanel
        accountCount={accountCount}
        prizes={prizeRows}
        scores={scoreRows}
        records={recordRows}
        results={view.results}
        logs={program.logs}
        checks={program.checks}
        exporting={busy === 'export'}
        onExport={actions.exportAttempts}
      />
    </div>
  );
}
