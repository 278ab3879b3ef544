// Pieces shared by the settings and help windows and the capture panel.
import type { ReactNode } from 'react';
import { AlertCircle, X } from 'lucide-react';
import { Spinner } from './icons';

// A dialog over the whole window with a title and a close button; a click
// beside it or a key does nothing.
export function ModalFrame({
  titleId,
  title,
  closeLabel,
  onClose,
  size,
  children,
}: {
  titleId: string;
  title: string;
  closeLabel: string;
  onClose: () => void;
  size: string;
  children: ReactNode;
}) {
  return (
    <div className="animate-fade-in fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4 backdrop-blur-sm">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        className={`glass-elevated modal-surface animate-slide-in flex w-full flex-col overflow-hidden rounded-2xl text-slate-200 shadow-2xl ${size}`}
      >
        <div className="flex items-center justify-between border-b border-slate-700 px-6 py-4">
          <h2 id={titleId} className="text-lg font-semibold">
            {title}
          </h2>
          <button
            type="button"
            onClick={onClose}
            aria-label={closeLabel}
            className="rounded-lg p-1 text-slate-400 transition-colors hover:bg-slate-700 hover:text-white"
          >
            <X size={20} />
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}

// Cancel and a red confirm button, both held while the action runs.
export function ConfirmPair({
  label,
  busy,
  onCancel,
  onConfirm,
}: {
  label: string;
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <div className="flex shrink-0 gap-2">
      <button
        type="button"
        onClick={onCancel}
        disabled={busy}
        className="btn-secondary rounded-lg px-3 py-1.5 text-xs disabled:opacity-50"
      >
        Cancel
      </button>
      <button
        type="button"
        onClick={onConfirm}
        disabled={busy}
        className="flex items-center gap-1 rounded-lg bg-red-600 px-3 py-1.5 text-xs font-medium text-white hover:bg-red-500 disabled:opacity-50"
      >
        {busy && <Spinner size={12} />}
        {label}
      </button>
    </div>
  );
}

// A drop-down of fixed choices, in the dark theme's own colours.
export function ChoiceSelect<T extends string | number>({
  id,
  value,
  choices,
  onChange,
  className = 'w-full',
}: {
  id: string;
  value: T;
  choices: readonly (readonly [T, string])[];
  onChange: (value: T) => void;
  className?: string;
}) {
  return (
    <select
      id={id}
      value={value}
      onChange={(e) => {
        const picked = choices.find(([v]) => String(v) === e.target.value);
        if (picked) onChange(picked[0]);
      }}
      className={`input text-sm [color-scheme:dark] ${className}`}
    >
      {choices.map(([v, l]) => (
        <option key={String(v)} value={v}>
          {l}
        </option>
      ))}
    </select>
  );
}

// An on/off switch: accent with the knob right while on.
export function Switch({
  on,
  onToggle,
  disabled = false,
  label,
}: {
  on: boolean;
  onToggle: () => void;
  disabled?: boolean;
  label: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      onClick={onToggle}
      className={`relative h-6 w-11 shrink-0 rounded-full transition-colors duration-200 disabled:opacity-50 ${
        on ? 'bg-blue-600' : 'bg-slate-600'
      }`}
    >
      <span
        className={`absolute top-0.5 h-5 w-5 rounded-full bg-white shadow transition-all duration-200 ${
          on ? 'left-[1.375rem]' : 'left-0.5'
        }`}
      />
    </button>
  );
}

// A red box with a failure text, announced to assistive technology.
export function ErrorBox({ children }: { children: ReactNode }) {
  return (
    <div
      role="alert"
      className="flex items-start gap-2 rounded-lg border border-red-500/30 bg-red-500/10 px-3 py-2 text-sm text-red-300"
    >
      <AlertCircle size={16} className="mt-0.5 shrink-0" />
      <span className="min-w-0 break-words">{children}</span>
    </div>
  );
}

export function NoteBox({ title, icon, children }: { title: string; icon?: ReactNode; children: ReactNode }) {
  return (
    <div className="rounded-lg border border-blue-500/20 bg-blue-600/10 p-3 text-sm">
      <div className="mb-1 flex items-center gap-2 font-medium text-slate-200">
        {icon}
        {title}
      </div>
      <p className="text-slate-400">{children}</p>
    </div>
  );
}
