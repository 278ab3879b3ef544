import type { Toast, ToastType } from '../lib/toasts';

const LOOK: Record<ToastType, { box: string; dot: string }> = {
  success: {
    box: 'bg-emerald-500/20 border-emerald-500/30 text-emerald-300',
    dot: 'bg-emerald-400 shadow-emerald-400/50',
  },
  error: { box: 'bg-red-500/20 border-red-500/30 text-red-300', dot: 'bg-red-400 shadow-red-400/50' },
  warning: { box: 'bg-amber-500/20 border-amber-500/30 text-amber-300', dot: 'bg-amber-400 shadow-amber-400/50' },
  info: { box: 'bg-cyan-500/20 border-cyan-500/30 text-cyan-300', dot: 'bg-cyan-400 shadow-cyan-400/50' },
};

export function ToastStack({ toasts, onDismiss }: { toasts: Toast[]; onDismiss: (id: string) => void }) {
  if (toasts.length === 0) return null;
  return (
    <div className="fixed bottom-4 right-4 z-[100] flex flex-col gap-2" role="status">
      {toasts.map((t) => (
        <div
          key={t.id}
          data-toast-type={t.type}
          className={`animate-slide-in flex items-center gap-3 rounded-xl border px-4 py-3 backdrop-blur-xl ${LOOK[t.type].box}`}
        >
          <span className={`h-2 w-2 shrink-0 rounded-full shadow-lg ${LOOK[t.type].dot}`} />
          <span className="text-sm font-medium">{t.message}</span>
          <button
            type="button"
            className="ml-2 opacity-60 transition-opacity hover:opacity-100"
            onClick={() => onDismiss(t.id)}
            aria-label="Dismiss"
          >
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
