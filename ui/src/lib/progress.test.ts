import { afterEach, describe, expect, it, vi } from 'vitest';
import { PROGRESS_LINGER_MS, PROGRESS_MERGE_MS, ProgressStore, applyProgress, withoutDocument } from './progress';
import type { IngestionProgress, IngestionStage } from './types';

const p = (id: string, stage: IngestionStage, progress = 0): IngestionProgress => ({
  document_id: id,
  file_path: `/d/${id}.txt`,
  stage,
  progress,
  message: '',
});

describe('progress list', () => {
  it('keeps one record per document, in first-seen order', () => {
    let list: IngestionProgress[] = [];
    for (const e of [
      p('a', 'queued'),
      p('b', 'queued'),
      p('a', 'extracting', 0.2),
      p('c', 'completed', 1),
      p('a', 'embedding', 0.6),
    ]) {
      list = applyProgress(list, e);
    }
    expect(list.map((e) => [e.document_id, e.stage])).toEqual([
      ['a', 'embedding'],
      ['b', 'queued'],
      ['c', 'completed'],
    ]);
    expect(withoutDocument(list, 'a').map((e) => e.document_id)).toEqual(['b', 'c']);
    expect(withoutDocument(list, 'zz')).toBe(list);
  });
});

describe('ProgressStore', () => {
  afterEach(() => vi.useRealTimers());

  it('keeps each ended record at least 3 s under a few timers, however many files end', async () => {
    vi.useFakeTimers();
    const store = new ProgressStore();
    const listed = () => store.view().entries.map((e) => e.document_id);
    const timers: number[] = [];
    // 300 files, one ending every 10 ms, as an import of small notes does.
    for (let i = 0; i < 300; i++) {
      store.report(p(`f${i}`, 'extracting', 0.2));
      store.report(p(`f${i}`, 'completed', 1));
      await vi.advanceTimersByTimeAsync(10);
      timers.push(vi.getTimerCount());
    }
    expect(Math.max(...timers)).toBeLessThanOrEqual(3);
    // The last ended at 2,990 ms: 3 s later it is still listed, the first
    // long gone; a merge after that it is gone too.
    await vi.advanceTimersByTimeAsync(2_980);
    expect(listed()).toContain('f299');
    expect(listed()).not.toContain('f0');
    await vi.advanceTimersByTimeAsync(10 + 2 * PROGRESS_MERGE_MS);
    expect(listed()).toEqual([]);
    store.dispose();
  });

  it('keeps a record that came after its document ended', async () => {
    vi.useFakeTimers();
    const store = new ProgressStore();
    store.report(p('a', 'completed', 1));
    await vi.advanceTimersByTimeAsync(1_000);
    store.report(p('a', 'queued', 0));
    await vi.advanceTimersByTimeAsync(PROGRESS_LINGER_MS + 2 * PROGRESS_MERGE_MS);
    expect(store.view().entries.map((e) => e.stage)).toEqual(['queued']);
    store.dispose();
  });
});
