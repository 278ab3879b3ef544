import { Throttle } from './throttle';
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
  // Updated in place, in first-seen order (as applyProgress keeps a list):
  // an import sends hundreds of records a second, and the list to draw is
  // built only when it is shown.
  private readonly records = new Map<string, IngestionProgress>();
  private dirty = false;
  private shown: ProgressView = NOTHING;
  private readonly listeners = new Set<() => void>();
  // When each ended record goes, in the order they ended (so by time), all
  // under one timer: a timer of its own for each of an import's files woke
  // the page a hundred times a second.
  private readonly ending = new Map<string, number>();
  private linger: ReturnType<typeof setTimeout> | undefined;
  private readonly merge = new Throttle(PROGRESS_MERGE_MS, () => this.flush());
  private hold: ReturnType<typeof setTimeout> | undefined;

  report(p: IngestionProgress) {
    this.records.set(p.document_id, p);
    this.dirty = true;
    // A record that came after an end (the file taken again) stays.
    this.ending.delete(p.document_id);
    if (p.stage === 'completed' || p.stage === 'failed') {
      this.ending.set(p.document_id, Date.now() + PROGRESS_LINGER_MS);
      if (this.linger === undefined) this.lingerUntil(PROGRESS_LINGER_MS);
    }
    this.changed();
  }

  // Gone at once, without the hold.
  clear() {
    this.records.clear();
    this.ending.clear();
    this.dirty = false;
    this.stopTimers();
    this.show({ entries: [], held: false });
  }

  dispose() {
    this.stopTimers();
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  view = (): ProgressView => this.shown;

  // Removes the records whose time is up, then waits for the next one, at
  // least as long as a merge: those of a stream go together, a little late.
  private lingerUntil(wait: number) {
    this.linger = setTimeout(() => {
      this.linger = undefined;
      const now = Date.now();
      let gone = false;
      for (const [id, at] of this.ending) {
        if (at > now) break;
        this.ending.delete(id);
        gone = this.records.delete(id) || gone;
      }
      if (gone) {
        this.dirty = true;
        this.changed();
      }
      const next = this.ending.values().next();
      if (!next.done) this.lingerUntil(Math.max(next.value - now, PROGRESS_MERGE_MS));
    }, wait);
  }

  private stopTimers() {
    this.merge.cancel();
    clearTimeout(this.hold);
    clearTimeout(this.linger);
    this.hold = this.linger = undefined;
  }

  private changed() {
    this.merge.request();
  }

  private flush() {
    if (!this.dirty) return;
    this.dirty = false;
    const entries = [...this.records.values()];
    if (entries.length > 0) {
      clearTimeout(this.hold);
      this.hold = undefined;
    } else if (this.shown.held && this.hold === undefined) {
      this.hold = setTimeout(() => {
        this.hold = undefined;
        // An entry that came meanwhile is on its way, held again.
        if (this.records.size === 0) this.show({ entries: [], held: false });
      }, PROCESSING_HOLD_MS);
    }
    this.show({ entries, held: entries.length > 0 || this.hold !== undefined });
  }

  private show(view: ProgressView) {
    const next = view.entries.length === 0 && !view.held ? NOTHING : view;
    const bothEmpty = next.entries.length === 0 && this.shown.entries.length === 0;
    if (next === this.shown || (bothEmpty && next.held === this.shown.held)) return;
    this.shown = next;
    for (const listener of [...this.listeners]) listener();
  }
}
