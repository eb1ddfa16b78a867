// Keeps a failure while drawing the coach page inside the coach area: stored tasks come from
// older versions and a migration, and a task the page cannot draw must not take the sidebar
// and the other modes down with it. Reloading loads every store again, which runs the coach
// store's migration once more.

import { RotateCcw, TriangleAlert } from 'lucide-react';
import { Component, type ErrorInfo, type ReactNode } from 'react';

import './CoachErrorGuard.css';

interface Props {
  children: ReactNode;
  // What the button does; the whole page is reloaded unless a test says otherwise.
  onReload?: () => void;
}

interface State {
  error: unknown;
  failed: boolean;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

export class CoachErrorGuard extends Component<Props, State> {
  state: State = { error: undefined, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('Coach mode render failed', error, info.componentStack);
  }

  private reload = () => {
    if (this.props.onReload) this.props.onReload();
    else window.location.reload();
  };

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <section className="coach-error">
        <div className="coach-error-panel" role="alert">
          <div className="coach-error-heading">
            <TriangleAlert size={20} strokeWidth={2} aria-hidden />
            <h2>教练模式数据加载失败</h2>
          </div>
          <p className="coach-error-text">
            页面已被隔离保护，其他模式不受影响。重新加载会再次执行数据迁移。
          </p>
          <pre className="coach-error-message">{messageOf(this.state.error)}</pre>
          <button type="button" className="coach-error-reload" onClick={this.reload}>
            <RotateCcw size={15} strokeWidth={2} aria-hidden />
            重新加载并迁移
          </button>
        </div>
      </section>
    );
  }
}
