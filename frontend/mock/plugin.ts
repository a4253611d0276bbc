// Serves the page's API from the fake operations, on the dev and preview
// servers only (`--mode mock`).
import type { IncomingMessage, ServerResponse } from 'node:http';
import type { Plugin, PreviewServer, ViteDevServer } from 'vite';
import { WebSocketServer, type WebSocket } from 'ws';
import { FakeApp } from './fakeApp';

const TOKEN = process.env.QUILLOT_MOCK_TOKEN ?? 'dev';

function attach(server: ViteDevServer | PreviewServer): void {
  const clients = new Set<WebSocket>();
  const app = new FakeApp((event, data) => {
    const text = JSON.stringify({ event, data });
    for (const ws of clients) ws.send(text);
  });

  // Lets page tests start from the example state, like the simulator's reset.
  server.middlewares.use('/mock/reset', (_req: IncomingMessage, res: ServerResponse) => {
    app.reset();
    res.setHeader('Content-Type', 'application/json');
    res.end('{"ok":true}');
  });

  server.middlewares.use('/api/call/', (req: IncomingMessage, res: ServerResponse) => {
    const reply = (status: number, body: unknown) => {
      res.statusCode = status;
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify(body));
    };
    if (req.method !== 'POST') return reply(405, { error: 'method not allowed' });
    if (req.headers.authorization !== `Bearer ${TOKEN}`) return reply(401, { error: 'unauthorized' });
    const op = decodeURIComponent((req.url ?? '').replace(/^\//, '').split('?')[0]);
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      let args: unknown;
      try {
        args = JSON.parse(body || '[]');
      } catch {
        return reply(400, { error: 'malformed JSON' });
      }
      if (!Array.isArray(args)) return reply(400, { error: 'arguments must be an array' });
      try {
        reply(200, { result: app.call(op, args) ?? null });
      } catch (e) {
        reply(200, { error: (e as Error).message });
      }
    });
  });

  const wss = new WebSocketServer({ noServer: true });
  server.httpServer?.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url ?? '/', 'http://localhost');
    if (url.pathname !== '/api/events') return;
    if (url.searchParams.get('token') !== TOKEN) {
      socket.end('HTTP/1.1 401 Unauthorized\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      clients.add(ws);
      ws.on('close', () => clients.delete(ws));
    });
  });
}

export function mockBridge(): Plugin {
  return {
    name: 'quillot-mock-bridge',
    configureServer: attach,
    configurePreviewServer: attach,
  };
}
