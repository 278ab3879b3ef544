// The page's way to the native side: a typed wrapper around the object the
// desktop framework injects as `window.__TESSARYN__`.

export interface NativeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: NativeEvent<T>) => void;
export type UnlistenFn = () => void;

// What the framework puts into every page.
export interface InjectedBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  event: {
    listen(name: string, handler: EventHandler<any>): UnlistenFn | Promise<UnlistenFn>;
  };
}

declare global {
  interface Window {
    __TESSARYN__?: InjectedBridge;
  }
}

export class BridgeMissingError extends Error {
  constructor() {
    super('The native bridge is not available');
    this.name = 'BridgeMissingError';
  }
}

function bridge(): InjectedBridge {
  const b = typeof window !== 'undefined' ? window.__TESSARYN__ : undefined;
  if (!b) throw new BridgeMissingError();
  return b;
}

// Drops members whose value is undefined: an absent argument is left out of
// the object, so the command treats it as not given.
function cleanArgs(args?: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (!args) return out;
  for (const [k, v] of Object.entries(args)) {
    if (v !== undefined) out[k] = v;
  }
  return out;
}

// Calls a command by name; resolves with its JSON result, rejects with its
// error text.
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return (await bridge().invoke(cmd, cleanArgs(args))) as T;
}

// Subscribes to a native event; resolves with the function that ends the
// subscription (safe to call more than once).
export async function listen<T = unknown>(name: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const un = await bridge().event.listen(name, handler as EventHandler<any>);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    un();
  };
}

export interface PhysicalPosition {
  x: number;
  y: number;
}
export interface PhysicalSize {
  width: number;
  height: number;
}

// The calling window's own operations; the framework knows which window
// asked from the web view the call came through.
export const currentWindow = {
  hide: () => invoke<void>('plugin:window|hide'),
  show: () => invoke<void>('plugin:window|show'),
  close: () => invoke<void>('plugin:window|close'),
  setFocus: () => invoke<void>('plugin:window|set_focus'),
  outerPosition: () => invoke<PhysicalPosition>('plugin:window|outer_position'),
  outerSize: () => invoke<PhysicalSize>('plugin:window|outer_size'),
  setSize: (width: number, height: number) => invoke<void>('plugin:window|set_size', { width, height }),
  setPosition: (x: number, y: number) => invoke<void>('plugin:window|set_position', { x, y }),
  // The close button was pressed; the handler decides what happens.
  onCloseRequested: (handler: () => void) => listen('close-requested', () => handler()),
};

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
  filters?: { name: string; extensions: string[] }[];
}

// File or folder chooser: null when cancelled, a path, or a list of paths
// with `multiple`.
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options });
}

// Opens a web link in the default browser.
export function openUrl(url: string): Promise<void> {
  return invoke('plugin:shell|open', { path: url });
}

// Address under which the asset protocol serves a local file.
export function convertFileSrc(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}
