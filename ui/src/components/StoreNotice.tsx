import { useEffect, useRef, useState } from 'react';
import { invoke } from '../lib/bridge';
import { useNativeEvent } from '../lib/events';

export const STORE_WRITE_REFUSED = 'store-write-refused';

function refusalText(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

// Why the library takes nothing in (a store that cannot be written, its file
// replaced under the program), for as long as it lasts. Asked for on load,
// so a window opened later shows it too; an event since then is newer than
// that answer.
export function StoreNotice() {
  const [refusal, setRefusal] = useState<string | null>(null);
  const heard = useRef(false);
  useNativeEvent<unknown>(STORE_WRITE_REFUSED, ({ payload }) => {
    heard.current = true;
    setRefusal(refusalText(payload));
  });
  useEffect(() => {
    let live = true;
    invoke<unknown>('get_store_write_refusal').then(
      (r) => {
        if (live && !heard.current) setRefusal(refusalText(r));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  if (!refusal) return null;
  return (
    <div
      role="alert"
      data-testid="store-notice"
      className="fixed left-1/2 top-4 z-[90] w-[min(40rem,calc(100%-2rem))] -translate-x-1/2 rounded-xl border border-red-500/40 bg-red-950/90 px-4 py-3 text-red-200 shadow-lg"
    >
      <p className="text-sm font-semibold">The library cannot be written</p>
      <p className="mt-1 break-words text-xs">{refusal}</p>
    </div>
  );
}
