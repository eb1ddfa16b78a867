import { useEffect, useState } from 'react';

import { announceReady, call } from '../bridge/client';
import './App.css';

// The answer of `app.info`: who the host is.
export interface AppInfo {
  name: string;
  version: string;
}

type HostState =
  | { kind: 'pending' }
  | { kind: 'connected'; info: AppInfo }
  | { kind: 'failed'; text: string };

const STATUS_TEXT: Record<HostState['kind'], string> = {
  pending: '正在连接…',
  connected: '已连接',
  failed: '连接失败',
};

export function App() {
  const [host, setHost] = useState<HostState>({ kind: 'pending' });

  useEffect(() => {
    let live = true;
    call<AppInfo>('app.info').then(
      (info) => live && setHost({ kind: 'connected', info }),
      (text: string) => live && setHost({ kind: 'failed', text }),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (host.kind !== 'connected') return;
    // Announce only once the answer is on screen in its own typeface: whoever waits for the
    // announcement (the desktop smoke run takes a snapshot then) sees what people see.
    let frame = 0;
    let live = true;
    void document.fonts.ready.then(() => {
      if (!live) return;
      frame = requestAnimationFrame(() => {
        frame = requestAnimationFrame(announceReady);
      });
    });
    return () => {
      live = false;
      cancelAnimationFrame(frame);
    };
  }, [host.kind]);

  return (
    <main className="welcome">
      <section className="welcome-panel">
        <img className="welcome-logo" src="/favicon.svg" alt="" width={72} height={72} />
        <h1 className="welcome-name">Kivotra</h1>
        <p className="welcome-tagline">大模型桌面工作台</p>

        <dl className="welcome-facts">
          <div>
            <dt>版本</dt>
            <dd className="mono">{host.kind === 'connected' ? host.info.version : '—'}</dd>
          </div>
          <div>
            <dt>主程序</dt>
            <dd>
              <span className={`status-dot status-${host.kind}`} aria-hidden="true" />
              {STATUS_TEXT[host.kind]}
            </dd>
          </div>
        </dl>

        <figure className="welcome-call">
          <figcaption className="mono">
            <span className="call-keyword">call</span>(<span className="call-name">'app.info'</span>)
          </figcaption>
          <pre className={host.kind === 'failed' ? 'call-failure' : undefined}>
            {host.kind === 'connected'
              ? JSON.stringify(host.info, null, 2)
              : host.kind === 'failed'
                ? host.text
                : '…'}
          </pre>
        </figure>
      </section>
    </main>
  );
}
