import { describe, expect, it } from 'vitest';
import { categorizeLabel, groupByTopic, groupByType, sortDocuments } from './library';
import type { Document, DocumentType } from './types';
import { makeDocument } from '../test/fixtures';

const d = (id: string, title: string, file_type: DocumentType, file_size: number, topic?: unknown) =>
  makeDocument(id, { title, file_type, file_size, metadata: topic === undefined ? {} : { content_category: topic } });

// Delivered order: most recently updated first.
const docs = [
  d('1', 'beta', 'pdf', 10, 'Science & Technology'),
  d('2', 'Alpha', 'text', 300),
  d('3', 'alpha', 'pdf', 300, ''),
  d('4', 'Gamma', 'audio', 5, 'Business & Finance'),
  d('5', 'delta', 'screenshot', 300, 7),
];

const ids = (list: Document[]) => list.map((x) => x.id);

describe('library', () => {
  it.each([
    ['recent', ['1', '2', '3', '4', '5']],
    ['alphabetical', ['2', '3', '1', '5', '4']],
    ['type', ['4', '3', '1', '5', '2']],
    ['size', ['2', '3', '5', '1', '4']],
  ] as const)('sorts by %s, stably', (order, expected) => {
    expect(ids(sortDocuments(docs, order))).toEqual(expected);
  });

  it('groups by type in the fixed order, only present types', () => {
    expect(groupByType(docs).map((g) => [g.type, ids(g.docs)])).toEqual([
      ['pdf', ['1', '3']],
      ['text', ['2']],
      ['audio', ['4']],
      ['screenshot', ['5']],
    ]);
  });

  it('groups by topic with Uncategorized last', () => {
    expect(groupByTopic(docs).map((g) => [g.topic, ids(g.docs)])).toEqual([
      ['Business & Finance', ['4']],
      ['Science & Technology', ['1']],
      ['Uncategorized', ['2', '3', '5']],
    ]);
  });

  it.each([
    [1, 'Categorize 1 document'],
    [2, 'Categorize 2 documents'],
  ])('%i -> %s', (n, text) => {
    expect(categorizeLabel(n)).toBe(text);
  });
});
