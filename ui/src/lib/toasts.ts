import { useCallback, useState } from 'react';

export type ToastType = 'success' | 'error' | 'warning' | 'info';

export interface Toast {
  id: string;
  type: ToastType;
  message: string;
}

export const TOAST_MS = 4_000;

let counter = 0;

// The creation time in milliseconds, with a counter so that two toasts made
// in the same millisecond still get their own ids.
export function newToastId(now = Date.now()): string {
  counter += 1;
  return `${now}-${counter}`;
}

export function useToastStack() {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const dismiss = useCallback((id: string) => {
    setToasts((list) => (list.some((t) => t.id === id) ? list.filter((t) => t.id !== id) : list));
  }, []);
  const add = useCallback(
    (type: ToastType, message: string): string => {
      const id = newToastId();
      setToasts((list) => [...list, { id, type, message }]);
      setTimeout(() => dismiss(id), TOAST_MS);
      return id;
    },
    [dismiss],
  );
  return { toasts, add, dismiss };
}
