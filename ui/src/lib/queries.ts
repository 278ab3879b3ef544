// The main view's queries and mutations over the native commands. A change
// is followed by invalidating the keys it affects, never by editing cached
// data in place, except for one finished document (refreshDocument).
import { useMutation, useQuery, useQueryClient, type QueryClient, type QueryKey } from '@tanstack/react-query';
import { LIST_REFRESH_MS, commands, queryKeys } from './api';
import type { Document } from './types';

function invalidate(client: QueryClient, keys: readonly QueryKey[]) {
  for (const queryKey of keys) void client.invalidateQueries({ queryKey });
}

const LIBRARY = [queryKeys.documents, queryKeys.stats] as const;

// --- queries -----------------------------------------------------------------

export function useDocuments() {
  return useQuery({
    queryKey: queryKeys.documents,
    queryFn: commands.getDocuments,
    refetchInterval: LIST_REFRESH_MS,
  });
}

export function useDocument(id: string | null | undefined) {
  return useQuery({
    queryKey: queryKeys.document(id ?? ''),
    queryFn: () => commands.getDocument(id!),
    enabled: !!id,
  });
}

export function useChunks(documentId: string | null | undefined) {
  return useQuery({
    queryKey: queryKeys.chunks(documentId ?? ''),
    queryFn: () => commands.getChunksForDocument(documentId!),
    enabled: !!documentId,
  });
}

export function useStats() {
  return useQuery({
    queryKey: queryKeys.stats,
    queryFn: commands.getIngestionStats,
    refetchInterval: LIST_REFRESH_MS,
  });
}

export function useConversations() {
  return useQuery({ queryKey: queryKeys.conversations, queryFn: commands.getConversations });
}

// Read from the store each time a conversation is chosen: the cached copy
// was taken when the chat adopted the conversation and lacks every answer
// asked since. While the chat shows the conversation it keeps its own list,
// so a refetch on focus would move data for nothing.
export function useConversationMessages(conversationId: string | null | undefined) {
  return useQuery({
    queryKey: queryKeys.conversationMessages(conversationId ?? ''),
    queryFn: () => commands.getConversationMessages(conversationId!),
    enabled: !!conversationId,
    staleTime: 0,
    refetchOnWindowFocus: false,
  });
}

export function useSettings() {
  return useQuery({ queryKey: queryKeys.settings, queryFn: commands.getSettings });
}

// --- mutations ---------------------------------------------------------------

// Several runs of one mutation may be under way at once; each run's own
// outcome invalidates and logs. A run whose arguments or result carry the key
// in clear (`holdsKey`) is dropped from the mutation cache as soon as its
// window is gone.
export function useCommandMutation<A, R>(
  run: (args: A) => Promise<R>,
  invalidates: readonly QueryKey[],
  opts: { failureText?: string; holdsKey?: boolean } = {},
) {
  const client = useQueryClient();
  return useMutation<R, unknown, A>({
    mutationFn: run,
    onSuccess: () => invalidate(client, invalidates),
    onError: opts.failureText === undefined ? undefined : (error) => console.error(opts.failureText, error),
    gcTime: opts.holdsKey ? 0 : undefined,
  });
}

export function useIngestFile() {
  return useCommandMutation((path: string) => commands.ingestFile(path), LIBRARY, {
    failureText: 'Failed to ingest file:',
  });
}

export function useIngestDirectory() {
  return useCommandMutation(
    (a: { path: string; recursive?: boolean }) => commands.ingestDirectory(a.path, a.recursive),
    LIBRARY,
    { failureText: 'Failed to ingest directory:' },
  );
}

export function useReingestDocument() {
  return useCommandMutation((id: string) => commands.reingestDocument(id), LIBRARY, {
    failureText: 'Failed to reingest document:',
  });
}

export function useDeleteDocument() {
  return useCommandMutation((id: string) => commands.deleteDocument(id), LIBRARY, {
    failureText: 'Failed to delete document:',
  });
}

export function useCategorizeAllDocuments() {
  return useCommandMutation((_: void) => commands.categorizeAllDocuments(), [queryKeys.documents], {
    failureText: 'Failed to categorize documents:',
  });
}

export function useResetDatabase() {
  return useCommandMutation(
    (_: void) => commands.resetDatabase(),
    [
      queryKeys.documents,
      queryKeys.stats,
      queryKeys.allChunks,
      queryKeys.conversations,
      queryKeys.watcherStatus,
      queryKeys.settings,
    ],
    { failureText: 'Failed to reset database:' },
  );
}

export function useDeleteConversation() {
  return useCommandMutation((id: string) => commands.deleteConversation(id), [queryKeys.conversations]);
}

// The chat shows the failure itself.
export function useQueryWithSources() {
  return useCommandMutation(
    (a: { query: string; conversationId?: string; maxChunks?: number; documentIds?: string[] }) =>
      commands.queryWithSources(a),
    [],
  );
}

// A document whose ingestion completed replaces its row, first as the most
// recently updated, read alone: a folder of many files would otherwise read
// a list of tens of thousands of documents again for each of them (and
// redraw every row). Without an answer the list is read again.
export async function refreshDocument(client: QueryClient, id: string): Promise<void> {
  void client.invalidateQueries({ queryKey: queryKeys.stats });
  let doc: Document | null;
  try {
    doc = await commands.getDocument(id);
  } catch {
    void client.invalidateQueries({ queryKey: queryKeys.documents });
    return;
  }
  client.setQueryData<Document[]>(queryKeys.documents, (list) => {
    if (!list) return list;
    const rest = list.filter((d) => d.id !== id);
    return doc ? [doc, ...rest] : rest;
  });
}
