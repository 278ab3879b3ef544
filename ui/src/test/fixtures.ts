import type { Document } from '../lib/types';

// A stored, completed text document; override what a test cares about.
export function makeDocument(id: string, over: Partial<Document> = {}): Document {
  return {
    id,
    title: id,
    file_path: `/d/${over.title ?? id}`,
    file_type: 'text',
    file_size: 10,
    file_hash: '',
    mime_type: null,
    created_at: '',
    updated_at: '',
    ingested_at: null,
    status: 'completed',
    error_message: null,
    metadata: {},
    embeddings_pending: false,
    ...over,
  };
}
