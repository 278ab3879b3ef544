import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  BridgeMissingError,
  convertFileSrc,
  currentWindow,
  invoke,
  listen,
  openDialog,
  openUrl,
  type EventHandler,
} from './bridge';

type Call = { cmd: string; args: Record<string, unknown> | undefined };

function install(reply: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>) {
  const calls: Call[] = [];
  const handlers = new Map<string, EventHandler<any>>();
  const unlisten = vi.fn();
  (globalThis as any).window = {
    __TESSARYN__: {
      invoke: (cmd: string, args?: Record<string, unknown>) => {
        calls.push({ cmd, args });
        return reply(cmd, args);
      },
      event: {
        listen: (name: string, h: EventHandler<any>) => {
          handlers.set(name, h);
          return Promise.resolve(unlisten);
        },
      },
    },
  };
  return { calls, handlers, unlisten };
}

afterEach(() => {
  delete (globalThis as any).window;
});

describe('invoke', () => {
  it('passes the command and leaves out absent arguments', async () => {
    const { calls } = install(async () => ({ ok: 1 }));
    await expect(invoke('get_document', { id: 'a', extra: undefined, zero: 0 })).resolves.toEqual({ ok: 1 });
    expect(calls).toEqual([{ cmd: 'get_document', args: { id: 'a', zero: 0 } }]);
  });

  it('rejects with the native error text', async () => {
    install(async (cmd) => {
      throw `Command ${cmd} not found`;
    });
    await expect(invoke('nope')).rejects.toBe('Command nope not found');
  });

  it('fails plainly when the page runs without the framework', async () => {
    await expect(invoke('get_documents')).rejects.toBeInstanceOf(BridgeMissingError);
  });
});

describe('listen', () => {
  it('delivers events and unlistens once', async () => {
    const { handlers, unlisten } = install(async () => null);
    const seen: unknown[] = [];
    const un = await listen<{ n: number }>('ingestion-progress', (e) => seen.push(e.payload.n));
    handlers.get('ingestion-progress')!({ event: 'ingestion-progress', payload: { n: 3 } });
    expect(seen).toEqual([3]);
    un();
    un();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });
});

describe('window and plug-in calls', () => {
  it('go to the framework objects of the calling window', async () => {
    install(async () => null);
    const current = { label: 'notification-1', setSize: vi.fn(async () => undefined) };
    const dialogOpen = vi.fn(async () => '/home/u/a.pdf');
    const shellOpen = vi.fn(async () => undefined);
    Object.assign((globalThis as any).window.__TESSARYN__, {
      window: { label: 'notification-1', getCurrent: () => current },
      dialog: { open: dialogOpen },
      shell: { open: shellOpen },
      convertFileSrc: (p: string) => `asset://localhost/${encodeURIComponent(p)}`,
    });
    await currentWindow().setSize({ width: 356, height: 140 });
    expect(current.setSize).toHaveBeenCalledWith({ width: 356, height: 140 });
    await expect(openDialog({ directory: true })).resolves.toBe('/home/u/a.pdf');
    expect(dialogOpen).toHaveBeenCalledWith({ directory: true });
    await openUrl('https://example.org/');
    expect(shellOpen).toHaveBeenCalledWith('https://example.org/');
    expect(convertFileSrc('/tmp/a b.png')).toBe('asset://localhost/%2Ftmp%2Fa%20b.png');
  });
});
