// The names of the program's events, as its event socket sends them.
export const EVENT = {
  log: 'gui:log',
  monitorState: 'gui:monitor-state',
  monitorResult: 'gui:monitor-result',
  monitorProgress: 'gui:monitor-progress',
  monitorSummary: 'gui:monitor-summary',
  accountsChecked: 'gui:accounts-checked',
  notify: 'gui:notify',
  rehearsalReport: 'gui:rehearsal-report',
  storedAccounts: 'gui:stored-accounts',
  historyChanged: 'gui:history-changed',
} as const;
