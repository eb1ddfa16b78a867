// The stack of failure toasts in the window's bottom right corner; drawn once by the app.

import { AlertCircle, X } from 'lucide-react';
import { useSyncExternalStore } from 'react';

import { dismissToast, getToasts, subscribeToasts } from './failures';
import './Toasts.css';

export function Toasts() {
  const toasts = useSyncExternalStore(subscribeToasts, getToasts);
  if (toasts.length === 0) return null;
  return (
    <div className="toast-stack" aria-label="通知">
      {toasts.map((toast) => (
        // The whole toast takes it away on a click; the cross is there for the keyboard.
        <div key={toast.id} className="toast" role="alert" onClick={() => dismissToast(toast.id)}>
          <AlertCircle className="toast-icon" size={16} strokeWidth={2} aria-hidden />
          <div className="toast-body">
            <div className="toast-title">
              {toast.title}
              {toast.count > 1 ? <span className="toast-count">{`×${toast.count}`}</span> : null}
            </div>
            <div className="toast-text">{toast.text}</div>
          </div>
          <button
            type="button"
            className="toast-close"
            title="关闭"
            aria-label="关闭"
            onClick={(event) => {
              event.stopPropagation();
              dismissToast(toast.id);
            }}
          >
            <X size={14} strokeWidth={2} />
          </button>
        </div>
      ))}
    </div>
  );
}
