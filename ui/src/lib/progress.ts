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
