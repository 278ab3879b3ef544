import { useEffect, useRef } from 'react';
import { currentWindow, listen, type EventHandler, type UnlistenFn } from './bridge';

// Runs `subscribe` on mount and removes what it yields on unmount. The removal
// handle arrives later than the unmount can happen (StrictMode unmounts at
// once): then it is removed as soon as it is there, so no listener doubles.
export function useSubscription(subscribe: () => Promise<UnlistenFn>, deps: readonly unknown[]) {
  useEffect(() => {
    let gone = false;
    let remove: UnlistenFn | undefined;
    subscribe().then(
      (un) => {
        if (gone) un();
        else remove = un;
      },
      (e) => console.error('Failed to subscribe:', e),
    );
    return () => {
      gone = true;
      remove?.();
    };
    // The caller's list names what `subscribe` depends on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}

// Subscribes to one native event for the component's life; the handler may
// change between renders without resubscribing.
export function useNativeEvent<T>(name: string, handler: EventHandler<T>) {
  const ref = useRef(handler);
  ref.current = handler;
  useSubscription(() => listen<T>(name, (e) => ref.current(e)), [name]);
}

// Closing the main window only hides it: the page and its state live on.
export function useHideOnClose() {
  useSubscription(() => {
    const win = currentWindow();
    return win.onCloseRequested((e) => {
      e.preventDefault();
      return win.hide();
    });
  }, []);
}
