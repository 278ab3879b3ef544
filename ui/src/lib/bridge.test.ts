import { afterEach, describe, expect, it, vi } from 'vitest';
import { BridgeMissingError, currentWindow, invoke, listen, openDialog, type EventHandler } from './bridge';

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
  it.each([
    [() => currentWindow.hide(), 'plugin:window|hide', {}],
    [() => currentWindow.close(), 'plugin:window|close', {}],
    [() => currentWindow.setSize(356, 140), 'plugin:window|set_size', { width: 356, height: 140 }],
    [() => currentWindow.setPosition(10, 20), 'plugin:window|set_position', { x: 10, y: 20 }],
    [() => currentWindow.outerSize(), 'plugin:window|outer_size', {}],
    [() => openDialog({ directory: true }), 'plugin:dialog|open', { options: { directory: true } }],
  ])('%#: maps to %s', async (call, cmd, args) => {
    const { calls } = install(async () => null);
    await call();
    expect(calls).toEqual([{ cmd, args }]);
  });
});
