// The account check, the attempt export and the page's own notifications.

export interface AccountCheck {
  uid: number;
  line: number;
  ok: boolean;
  status: number;
  msg: string;
  points: number;
  rttMs: number;
  error: string;
}

export interface AttemptsExport {
  csv: string;
  rows: number;
  dropped: number;
}

export interface Notice {
  title: string;
  body: string;
}

export interface NoticeOutcome {
  desktop: string;
  url: string;
}

export type CheckRow = AccountCheck & { key: string };

export function checkRows(list: unknown): CheckRow[] {
  if (!Array.isArray(list)) return [];
  return (list as AccountCheck[]).map((c, i) => ({ ...c, key: `c${i}` }));
}

export function failedChecks(rows: AccountCheck[]): number {
  return rows.filter((r) => !r.ok).length;
}

// "quillot-YYYYMMDD-HHMMSS.csv" in local time.
export function exportFileName(now: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  const day = `${now.getFullYear()}${p(now.getMonth() + 1)}${p(now.getDate())}`;
  const time = `${p(now.getHours())}${p(now.getMinutes())}${p(now.getSeconds())}`;
  return `quillot-${day}-${time}.csv`;
}

// Saves text as a file through the browser's download.
export function saveText(text: string, fileName: string, type = 'text/csv;charset=utf-8'): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  // Revoked later: some engines read the blob after click() returns.
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function notificationsAvailable(): boolean {
  return typeof window !== 'undefined' && 'Notification' in window;
}

// Asks once, from a click: browsers only allow the question from a user gesture.
export async function askNotifyPermission(): Promise<void> {
  if (!notificationsAvailable() || Notification.permission !== 'default') return;
  try {
    await Notification.requestPermission();
  } catch {
    // An engine without the promise form simply stays undecided.
  }
}

// Shows a notice through the Web Notifications API once the user allowed it.
export function showNotice(n: Notice): void {
  if (!notificationsAvailable() || Notification.permission !== 'granted') return;
  try {
    new Notification(n.title, { body: n.body });
  } catch {
    // Some engines allow notifications only from a service worker.
  }
}
