// The accounts the program holds: how many, their uids, and the buttons that
// save the Cookie box into them, clear them, or add one by logging in inside a
// window of the program (登录添加); plus the 记住账号 switch, the
// program's own setting that keeps them in the desktop keyring. No cookie
// ever comes back from the program: only uid, source and time.
import { useCallback, useEffect, useState } from 'react';
import { App as AntApp, Button, Space, Switch, Tag, Tooltip, Typography } from 'antd';
import { call, on } from './bridge';
import { errorText } from './errorText';
import { EVENT } from './events';
import type { AccountPreview } from './model';

export interface StoredAccount {
  uid: number;
  source: 'keyring' | 'login' | 'pasted';
  addedAt: string;
}

const SOURCE_TEXT: Record<StoredAccount['source'], string> = {
  keyring: '来自钥匙环',
  login: '登录添加',
  pasted: '粘贴保存',
};

// What a save would replace, said before it does: every saved account goes,
// those added by logging in too, and with 记住账号 on their keyring items.
export function replaceWarning(accounts: StoredAccount[], remember: boolean): string {
  const byLogin = accounts.filter((a) => a.source === 'login').length;
  const parts = [`保存后, 已保存的 ${accounts.length} 个账号 (${accounts.map((a) => a.uid).join(', ')})`];
  if (byLogin > 0) parts.push(`, 其中 ${byLogin} 个为登录添加,`);
  parts.push(' 将被 Cookie 框中的账号替换');
  if (remember) parts.push(', 钥匙环中的这些账号也一并替换');
  return parts.join('') + '。';
}

function asAccounts(v: unknown): StoredAccount[] {
  return Array.isArray(v) ? (v as StoredAccount[]) : [];
}

interface Props {
  // The Cookie box's text, read when 保存账号 is pressed.
  cookieText: () => string;
  // Called after a save, so the box can be emptied: its lines now live in the program.
  onSaved: (previews: AccountPreview[]) => void;
  // The settings record; 登录添加 opens its login page.
  config?: () => unknown;
}

export function SavedAccounts({ cookieText, onSaved, config }: Props) {
  const { message, modal } = AntApp.useApp();
  const [accounts, setAccounts] = useState<StoredAccount[]>([]);
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  // A login waits on the user, for as long as they take: it holds only its own button.
  const [loggingIn, setLoggingIn] = useState(false);

  const refresh = useCallback(async () => {
    try {
      setAccounts(asAccounts(await call('StoredAccounts')));
      const cfg = await call<{ rememberAccounts?: boolean }>('DefaultConfig');
      setRemember(cfg?.rememberAccounts === true);
    } catch {
      // The program is not reachable yet; the event brings the state later.
    }
  }, []);

  useEffect(() => {
    void refresh();
    return on(EVENT.storedAccounts, (data) => {
      const d = data as { remember?: unknown; accounts?: unknown } | null;
      if (!d) return;
      setAccounts(asAccounts(d.accounts));
      setRemember(d.remember === true);
    });
  }, [refresh]);

  const run = async (what: () => Promise<void>) => {
    setBusy(true);
    try {
      await what();
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setBusy(false);
      void refresh();
    }
  };

  const store = () =>
    run(async () => {
      const list = await call<AccountPreview[]>('StoreAccounts', cookieText());
      onSaved(Array.isArray(list) ? list : []);
      message.success('账号已保存');
    });
  const save = () => {
    if (accounts.length === 0) {
      void store();
      return;
    }
    modal.confirm({
      title: '替换已保存的账号?',
      content: replaceWarning(accounts, remember),
      okText: '替换',
      cancelText: '取消',
      onOk: () => store(),
    });
  };
  const forget = () =>
    run(async () => {
      await call('ForgetAccounts');
      message.success('已清除保存的账号');
    });
  const login = async () => {
    setLoggingIn(true);
    try {
      const r = await call<{ uid?: number }>('LoginAccount', ...(config ? [config()] : []));
      message.success(`已登录添加账号 ${r?.uid ?? ''}`);
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setLoggingIn(false);
      void refresh();
    }
  };
  const toggle = (onOff: boolean) =>
    run(async () => {
      await call('SetRememberAccounts', onOff);
    });

  return (
    <div className="q-saved-accounts" data-testid="saved-accounts">
      <Space size={6} wrap>
        <Typography.Text>{`已保存 ${accounts.length} 个账号`}</Typography.Text>
        {accounts.map((a) => (
          <Tooltip key={a.uid} title={`${SOURCE_TEXT[a.source] ?? a.source} · ${a.addedAt}`}>
            <Tag color={a.source === 'keyring' ? 'green' : 'blue'}>{a.uid}</Tag>
          </Tooltip>
        ))}
      </Space>
      <Space size={6} wrap style={{ marginTop: 4 }}>
        <Button size="small" loading={busy} onClick={save}>
          保存账号
        </Button>
        <Button size="small" danger disabled={busy || accounts.length === 0} onClick={forget}>
          清除
        </Button>
        <Tooltip title="在程序的窗口中登录, 登录后账号自动加入; 浏览器中打开的页面不能使用">
          <Button size="small" loading={loggingIn} onClick={() => void login()}>
            登录添加
          </Button>
        </Tooltip>
        <Tooltip title="保存的账号写入桌面钥匙环, 下次启动时自动载入">
          <Space size={4}>
            <Typography.Text>记住账号</Typography.Text>
            <Switch size="small" checked={remember} disabled={busy} onChange={toggle} />
          </Space>
        </Tooltip>
      </Space>
    </div>
  );
}
