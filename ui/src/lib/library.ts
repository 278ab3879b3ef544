// Sorting and grouping of the document library.
import type { Document, DocumentType } from './types';

export type SortOrder = 'recent' | 'alphabetical' | 'type' | 'size';
export type LibraryView = 'flat' | 'grouped' | 'content';

export const TYPE_ORDER: DocumentType[] = [
  'pdf',
  'text',
  'markdown',
  'video',
  'audio',
  'image',
  'screenshot',
  'unknown',
];

export const TYPE_LABELS: Record<DocumentType, string> = {
  pdf: 'PDFs',
  text: 'Text Files',
  markdown: 'Markdown',
  video: 'Videos',
  audio: 'Audio',
  image: 'Images',
  screenshot: 'Screenshots',
  unknown: 'Other',
};

export const UNCATEGORIZED = 'Uncategorized';

const collator = new Intl.Collator();

// Stable: documents that compare equal keep the delivered order.
export function sortDocuments(docs: Document[], order: SortOrder): Document[] {
  if (order === 'recent') return docs;
  const keyed = docs.map((d) => ({ d, title: d.title.toLowerCase() }));
  if (order === 'alphabetical') keyed.sort((a, b) => collator.compare(a.title, b.title));
  else if (order === 'type')
    keyed.sort((a, b) => collator.compare(a.d.file_type, b.d.file_type) || collator.compare(a.title, b.title));
  else keyed.sort((a, b) => b.d.file_size - a.d.file_size);
  return keyed.map((k) => k.d);
}

export function groupByType(docs: Document[]): { type: DocumentType; docs: Document[] }[] {
  const by = new Map<DocumentType, Document[]>();
  for (const d of docs) {
    const t = TYPE_ORDER.includes(d.file_type) ? d.file_type : 'unknown';
    if (!by.has(t)) by.set(t, []);
    by.get(t)!.push(d);
  }
  return TYPE_ORDER.filter((t) => by.has(t)).map((t) => ({ type: t, docs: by.get(t)! }));
}

export function topicOf(d: Document): string {
  const c = d.metadata?.content_category;
  return typeof c === 'string' && c !== '' ? c : UNCATEGORIZED;
}

// By collation of the topic name, "Uncategorized" always last.
export function groupByTopic(docs: Document[]): { topic: string; docs: Document[] }[] {
  const by = new Map<string, Document[]>();
  for (const d of docs) {
    const t = topicOf(d);
    if (!by.has(t)) by.set(t, []);
    by.get(t)!.push(d);
  }
  const topics = [...by.keys()].filter((t) => t !== UNCATEGORIZED).sort(collator.compare);
  if (by.has(UNCATEGORIZED)) topics.push(UNCATEGORIZED);
  return topics.map((t) => ({ topic: t, docs: by.get(t)! }));
}

// "Categorize 1 document", "Categorize 2 documents".
export function categorizeLabel(count: number): string {
  return `Categorize ${count} document${count > 1 ? 's' : ''}`;
}
