import { useCallback, useEffect, useRef, useState } from 'react';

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
  // Each toast's expiry, cleared when it goes early or the stack goes: a
  // timer left behind would set state on a tree that is gone.
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending.values()) clearTimeout(timer);
      pending.clear();
    };
  }, []);
  const dismiss = useCallback((id: string) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) {
      clearTimeout(timer);
      timers.current.delete(id);
    }
    setToasts((list) => (list.some((t) => t.id === id) ? list.filter((t) => t.id !== id) : list));
  }, []);
  const add = useCallback(
    (type: ToastType, message: string): string => {
      const id = newToastId();
      setToasts((list) => [...list, { id, type, message }]);
      timers.current.set(
        id,
        setTimeout(() => dismiss(id), TOAST_MS),
      );
      return id;
    },
    [dismiss],
  );
  return { toasts, add, dismiss };
}
