import { describe, expect, it } from 'vitest';
import { applyProgress, withoutDocument } from './progress';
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
