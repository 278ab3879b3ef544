// A stand-in for window.__TESSARYN__ in unit tests: commands answered by
// table, events emitted by hand, every call recorded.
import { vi } from 'vitest';
import type { EventHandler, InjectedBridge, OpenDialogOptions } from '../lib/bridge';

// A reply: a value, or a function of the arguments. Throwing a string
// rejects the call with that string, as a failing command does.
export type Reply = unknown | ((args: Record<string, unknown>) => unknown);

export interface MockBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  // Commands called so far, by name, with their argument objects.
  callsOf(cmd: string): Record<string, unknown>[];
  reply(cmd: string, r: Reply): void;
  // Delivers an event to every live listener of `name`.
  emit(name: string, payload: unknown): void;
  listenerCount(name: string): number;
  dialogOpen: ReturnType<typeof vi.fn<(o?: OpenDialogOptions) => Promise<string | string[] | null>>>;
  shellOpen: ReturnType<typeof vi.fn<(url: string) => Promise<void>>>;
  // Runs the window's close-request handlers; true when one prevented the close.
  closeRequested(): Promise<boolean>;
  hide: ReturnType<typeof vi.fn<() => Promise<void>>>;
  restore(): void;
}

export function installMockBridge(replies: Record<string, Reply> = {}): MockBridge {
  const table = new Map<string, Reply>(Object.entries(replies));
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Map<number, EventHandler<any>>>();
  const closeHandlers = new Map<number, (e: { preventDefault(): void }) => void | Promise<void>>();
  let nextId = 1;
  const dialogOpen = vi.fn<(o?: OpenDialogOptions) => Promise<string | string[] | null>>(async () => null);
  const shellOpen = vi.fn<(url: string) => Promise<void>>(async () => undefined);
  const hide = vi.fn<() => Promise<void>>(async () => undefined);
  const noop = async () => undefined;

  const current = {
    label: 'main',
    hide,
    show: noop,
    close: noop,
    setFocus: noop,
    setSize: noop,
    setPosition: noop,
    outerPosition: async () => ({ x: 0, y: 0 }),
    outerSize: async () => ({ width: 1400, height: 900 }),
    onCloseRequested: async (h: (e: { preventDefault(): void }) => void | Promise<void>) => {
      const id = nextId++;
      closeHandlers.set(id, h);
      return () => {
        closeHandlers.delete(id);
      };
    },
  };

  const bridge: InjectedBridge = {
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      if (!table.has(cmd)) throw `Command ${cmd} not found`;
      const r = table.get(cmd);
      return typeof r === 'function' ? await (r as (a: Record<string, unknown>) => unknown)(args) : r;
    },
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    event: {
      listen: async (name, handler) => {
        const id = nextId++;
        if (!listeners.has(name)) listeners.set(name, new Map());
        listeners.get(name)!.set(id, handler);
        return () => {
          listeners.get(name)?.delete(id);
        };
      },
    },
    window: { label: 'main', getCurrent: () => current },
    dialog: { open: dialogOpen },
    shell: { open: shellOpen },
  };
  const w = window as Window;
  const before = w.__TESSARYN__;
  w.__TESSARYN__ = bridge;

  return {
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    reply: (cmd, r) => table.set(cmd, r),
    emit: (name, payload) => {
      for (const [id, h] of [...(listeners.get(name) ?? new Map())]) {
        h({ event: name, id, windowLabel: 'main', payload });
      }
    },
    listenerCount: (name) => listeners.get(name)?.size ?? 0,
    dialogOpen,
    shellOpen,
    hide,
    closeRequested: async () => {
      let prevented = false;
      for (const h of [...closeHandlers.values()]) {
        await h({ preventDefault: () => (prevented = true) });
      }
      return prevented;
    },
    restore: () => {
      w.__TESSARYN__ = before;
    },
  };
}
