// The page's way to the native side: a typed wrapper around the object the
// desktop framework injects as `window.__TESSARYN__`.

export interface NativeEvent<T = unknown> {
  event: string;
  payload: T;
  id?: number;
  windowLabel?: string;
}

export type EventHandler<T = unknown> = (event: NativeEvent<T>) => void;
export type UnlistenFn = () => void;

// Window geometry in logical pixels (the page's own units): the framework
// scales nothing, so a size read here can be set back as it is.
export interface LogicalPosition {
  x: number;
  y: number;
}
export interface LogicalSize {
  width: number;
  height: number;
}

export interface CloseRequestedEvent {
  preventDefault(): void;
}

// One window's operations as the framework offers them.
export interface InjectedWindow {
  label: string;
  hide(): Promise<void>;
  show(): Promise<void>;
  close(): Promise<void>;
  setFocus(): Promise<void>;
  setSize(size: LogicalSize): Promise<void>;
  setPosition(position: LogicalPosition): Promise<void>;
  outerPosition(): Promise<LogicalPosition>;
  outerSize(): Promise<LogicalSize>;
  // Without preventDefault the window closes after the handler.
  onCloseRequested(handler: (e: CloseRequestedEvent) => void | Promise<void>): Promise<UnlistenFn>;
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
  filters?: { name: string; extensions: string[] }[];
}

// What the framework puts into every page.
export interface InjectedBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  convertFileSrc(path: string): string;
  event: {
    listen(name: string, handler: EventHandler<unknown>): Promise<UnlistenFn>;
  };
  window: {
    label: string;
    getCurrent(): InjectedWindow;
  };
  dialog: {
    open(options?: OpenDialogOptions): Promise<string | string[] | null>;
  };
  shell: {
    open(url: string): Promise<void>;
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
  const un = await bridge().event.listen(name, handler as EventHandler<unknown>);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    un();
  };
}

// The calling window's own operations.
export function currentWindow(): InjectedWindow {
  return bridge().window.getCurrent();
}

// File or folder chooser: null when cancelled, a path, or a list of paths
// with `multiple`.
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return bridge().dialog.open(options);
}

// Opens a web link in the default browser.
export function openUrl(url: string): Promise<void> {
  return bridge().shell.open(url);
}

// Address under which the asset protocol serves a local file.
export function convertFileSrc(path: string): string {
  return bridge().convertFileSrc(path);
}

// file:// address of a local file, for the media elements (the web view plays
// no media from a custom scheme). Encoded per path segment: encodeURI would
// leave '#' and '?' in place and cut the path there.
export function fileUrl(path: string): string {
  return 'file://' + path.split('/').map(encodeURIComponent).join('/');
}
