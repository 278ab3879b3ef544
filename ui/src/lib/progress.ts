import type { IngestionProgress } from './types';

// One record per document, in the order the documents first appeared: a new
// record for a listed document replaces it in place.
export function applyProgress(list: IngestionProgress[], p: IngestionProgress): IngestionProgress[] {
  const at = list.findIndex((e) => e.document_id === p.document_id);
  if (at < 0) return [...list, p];
  const next = list.slice();
  next[at] = p;
  return next;
}

export function withoutDocument(list: IngestionProgress[], documentId: string): IngestionProgress[] {
  return list.some((e) => e.document_id === documentId) ? list.filter((e) => e.document_id !== documentId) : list;
}

// A finished document's record stays this long, so its end is seen.
export const PROGRESS_LINGER_MS = 3_000;
// The list keeps its place this long after its last entry left, so the
// sidebar below it does not move between the files of an import.
export const PROCESSING_HOLD_MS = 3_000;
// The list shown changes at most once this often: an import sends about a
// hundred records a second, and every change repaints the window.
export const PROGRESS_MERGE_MS = 250;

export interface ProgressView {
  entries: IngestionProgress[];
  // Shown, even empty, from the first entry until the hold after the last.
  held: boolean;
}

const NOTHING: ProgressView = { entries: [], held: false };

// What the processing list draws from.
export interface ProgressSource {
  subscribe(listener: () => void): () => void;
  view(): ProgressView;
}

// A list that does not change.
export function fixedProgress(entries: IngestionProgress[]): ProgressSource {
  const view = entries.length === 0 ? NOTHING : { entries, held: false };
  return { subscribe: () => () => {}, view: () => view };
}

// The processing list's records, kept apart from the components so that only
// the list itself draws again when they change. The first change after a
// quiet spell is shown at once, later ones merged into one per
// PROGRESS_MERGE_MS, each document with its latest record.
export class ProgressStore implements ProgressSource {
  private list: IngestionProgress[] = [];
  private shown: ProgressView = NOTHING;
  private readonly listeners = new Set<() => void>();
  private readonly lingering = new Set<ReturnType<typeof setTimeout>>();
  private merge: ReturnType<typeof setTimeout> | undefined;
  private hold: ReturnType<typeof setTimeout> | undefined;
  private last = -Infinity;

  report(p: IngestionProgress) {
    this.list = applyProgress(this.list, p);
    if (p.stage === 'completed' || p.stage === 'failed') {
      const timer = setTimeout(() => {
        this.lingering.delete(timer);
        this.remove(p.document_id);
      }, PROGRESS_LINGER_MS);
      this.lingering.add(timer);
    }
    this.changed();
  }

  remove(documentId: string) {
    const next = withoutDocument(this.list, documentId);
    if (next === this.list) return;
    this.list = next;
    this.changed();
  }

  // Gone at once, without the hold.
  clear() {
    this.list = [];
    this.stopTimers();
    this.show({ entries: [], held: false });
  }

  dispose() {
    this.stopTimers();
    for (const timer of this.lingering) clearTimeout(timer);
    this.lingering.clear();
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  view = (): ProgressView => this.shown;

  private stopTimers() {
    clearTimeout(this.merge);
    clearTimeout(this.hold);
    this.merge = this.hold = undefined;
  }

  private changed() {
    if (this.merge !== undefined) return;
    const wait = this.last + PROGRESS_MERGE_MS - Date.now();
    if (wait <= 0) this.flush();
    else
      this.merge = setTimeout(() => {
        this.merge = undefined;
        this.flush();
      }, wait);
  }

  private flush() {
    this.last = Date.now();
    if (this.list === this.shown.entries) return;
    if (this.list.length > 0) {
      clearTimeout(this.hold);
      this.hold = undefined;
    } else if (this.shown.held && this.hold === undefined) {
      this.hold = setTimeout(() => {
        this.hold = undefined;
        // An entry that came meanwhile is on its way, held again.
        if (this.list.length === 0) this.show({ entries: this.list, held: false });
      }, PROCESSING_HOLD_MS);
    }
    this.show({ entries: this.list, held: this.list.length > 0 || this.hold !== undefined });
  }

  private show(view: ProgressView) {
    const next = view.entries.length === 0 && !view.held ? NOTHING : view;
    if (next.entries === this.shown.entries && next.held === this.shown.held) return;
    this.shown = next;
    for (const listener of [...this.listeners]) listener();
  }
}
