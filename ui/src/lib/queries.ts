// The main view's queries and mutations over the native commands. A change
// is followed by invalidating the keys it affects, never by editing cached
// data in place, except for finished documents (refreshDocuments) and
// failures the store has not taken yet (noteIngestionProgress); a deleted
// document's own entries are dropped (forgetDocument).
import { useEffect, useRef, useState } from 'react';
import {
  matchMutation,
  useMutation,
  useMutationState,
  useQuery,
  useQueryClient,
  type MutationKey,
  type QueryClient,
  type QueryKey,
} from '@tanstack/react-query';
import { LIST_REFRESH_MS, commands, queryKeys } from './api';
import { Throttle } from './throttle';
import type { Document, IngestionProgress } from './types';

function invalidate(client: QueryClient, keys: readonly QueryKey[]) {
  for (const queryKey of keys) void client.invalidateQueries({ queryKey });
}

const LIBRARY = [queryKeys.documents, queryKeys.stats] as const;

// --- queries -----------------------------------------------------------------

// Documents whose ingestion ended failed while the store could not take
// that status yet (another program holding it): shown failed with the
// reason, not as still processing, until the store says how they stand.
const unwrittenFailures = new WeakMap<QueryClient, Map<string, string>>();

function withUnwrittenFailures(client: QueryClient, docs: Document[]): Document[] {
  const failures = unwrittenFailures.get(client);
  if (!failures || failures.size === 0) return docs;
  return docs.map((d) => {
    const reason = failures.get(d.id);
    if (reason === undefined) return d;
    if (d.status !== 'processing' && d.status !== 'pending') {
      failures.delete(d.id);
      return d;
    }
    return { ...d, status: 'failed', error_message: reason };
  });
}

// A progress record: a failed one shows its document failed at once; any
// other means the document is being taken again.
export function noteIngestionProgress(client: QueryClient, p: IngestionProgress) {
  let failures = unwrittenFailures.get(client);
  if (p.stage !== 'failed') {
    failures?.delete(p.document_id);
    return;
  }
  if (!failures) unwrittenFailures.set(client, (failures = new Map()));
  failures.set(p.document_id, p.message);
  client.setQueryData<Document[]>(queryKeys.documents, (list) => (list ? withUnwrittenFailures(client, list) : list));
}

export function useDocuments() {
  const client = useQueryClient();
  return useQuery({
    queryKey: queryKeys.documents,
    queryFn: async () => withUnwrittenFailures(client, await commands.getDocuments()),
    refetchInterval: LIST_REFRESH_MS,
    // Sharing compared every document of the old list with the new one's at
    // the same place: 46 ms for 10,000 each time an import's finished
    // documents moved to the top, where the rows are drawn anew for less.
    structuralSharing: false,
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
// window is gone. A `mutationKey` lets other parts of the page follow its
// runs (useMutationSucceeded, useAsking).
export function useCommandMutation<A, R>(
  run: (args: A) => Promise<R>,
  invalidates: readonly QueryKey[],
  opts: {
    failureText?: string;
    holdsKey?: boolean;
    mutationKey?: MutationKey;
    onSuccess?: (client: QueryClient, args: A) => void;
  } = {},
) {
  const client = useQueryClient();
  return useMutation<R, unknown, A>({
    mutationKey: opts.mutationKey,
    mutationFn: run,
    onSuccess: (_r, args) => {
      invalidate(client, invalidates);
      opts.onSuccess?.(client, args);
    },
    onError: opts.failureText === undefined ? undefined : (error) => console.error(opts.failureText, error),
    gcTime: opts.holdsKey ? 0 : undefined,
  });
}

// Calls `handler` with the arguments of every run of the mutations under
// `mutationKey` (one of the constants below) that succeeds, wherever on the
// page it was started and whether or not its starter is still shown.
export function useMutationSucceeded<A>(mutationKey: MutationKey, handler: (args: A) => void) {
  const client = useQueryClient();
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(
    () =>
      client.getMutationCache().subscribe((e) => {
        if (e.type !== 'updated' || e.action.type !== 'success') return;
        if (matchMutation({ mutationKey }, e.mutation)) ref.current(e.mutation.state.variables as A);
      }),
    [client, mutationKey],
  );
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

export const DELETE_DOCUMENT: MutationKey = ['delete_document'];
export const RESET_DATABASE: MutationKey = ['reset_database'];

// A deleted document's own entries go, not just stale: a citation opened
// later must read that it is gone, not show the copy first.
export function forgetDocument(client: QueryClient, id: string) {
  client.removeQueries({ queryKey: queryKeys.document(id), exact: true });
  client.removeQueries({ queryKey: queryKeys.chunks(id), exact: true });
}

export function useDeleteDocument() {
  return useCommandMutation((id: string) => commands.deleteDocument(id), LIBRARY, {
    failureText: 'Failed to delete document:',
    mutationKey: DELETE_DOCUMENT,
    onSuccess: forgetDocument,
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
    { failureText: 'Failed to reset database:', mutationKey: RESET_DATABASE },
  );
}

export function useDeleteConversation() {
  return useCommandMutation((id: string) => commands.deleteConversation(id), [queryKeys.conversations]);
}

// One question as the chat asks it: the command's arguments and the showing
// of the chat it was asked in (never sent).
export interface Asking {
  query: string;
  conversationId?: string;
  maxChunks?: number;
  documentIds?: string[];
  visit: number;
}

const ASK: MutationKey = ['query_with_sources'];

// The chat shows the failure itself.
export function useQueryWithSources() {
  return useCommandMutation((a: Asking) => commands.queryWithSources(a), [], { mutationKey: ASK });
}

// The questions under way, from every chat the page has shown.
export function useAsking(): Asking[] {
  return useMutationState({
    filters: { mutationKey: ASK, status: 'pending' },
    select: (m) => m.state.variables as Asking,
  });
}

// Documents whose ingestion completed replace their rows, first as the most
// recently updated (the last one first), each read alone: a folder of many
// files would otherwise read a list of tens of thousands of documents again
// for each of them. Without an answer the list is read again. The ids in
// `dropped` (deleted while the rows were read) are never put back.
export async function refreshDocuments(
  client: QueryClient,
  ids: readonly string[],
  dropped: ReadonlySet<string> = new Set(),
): Promise<void> {
  void client.invalidateQueries({ queryKey: queryKeys.stats });
  if (ids.length === 0) return;
  let docs: (Document | null)[];
  try {
    docs = await Promise.all(ids.map((id) => commands.getDocument(id)));
  } catch {
    void client.invalidateQueries({ queryKey: queryKeys.documents });
    return;
  }
  const gone = new Set(ids);
  const fresh = withUnwrittenFailures(
    client,
    docs.filter((d): d is Document => d !== null && gone.has(d.id) && !dropped.has(d.id)).reverse(),
  );
  client.setQueryData<Document[]>(queryKeys.documents, (list) =>
    list ? [...fresh, ...list.filter((d) => !gone.has(d.id))] : list,
  );
}

export function refreshDocument(client: QueryClient, id: string): Promise<void> {
  return refreshDocuments(client, [id]);
}

// At most one reload of the library and the totals every this long while
// events ask for them; the first after a quiet spell runs at once.
export const LIBRARY_MERGE_MS = 2_000;
// Deleted documents leave the list shown at most this often: a folder
// removed sends an event per file, and each change of the list draws the
// library again.
export const DELETED_MERGE_MS = 250;
// More documents than this in one reload: the list is read whole instead.
// An import of small notes finishes dozens a second, and a large library's
// whole list costs far more than a few hundred documents read one by one.
const MERGED_DOCUMENTS_MAX = 500;

// The one road by which events reload the library: finished documents are
// read alone and merged, deleted ones dropped from what is shown, and the
// whole list read only when nothing narrower will do.
export class LibraryRefresher {
  private ids = new Set<string>();
  private whole = false;
  private totals = false;
  private readonly reload = new Throttle(LIBRARY_MERGE_MS, () => this.flush());
  private deleted = new Set<string>();
  private readonly drop = new Throttle(DELETED_MERGE_MS, () => this.dropDeleted());
  // Merges under way, and the documents deleted meanwhile.
  private merging = 0;
  private readonly droppedWhileMerging = new Set<string>();

  constructor(private readonly client: QueryClient) {}

  // One document's row (and the totals).
  document(id: string) {
    this.ids.delete(id);
    this.ids.add(id);
    this.reload.request();
  }

  // The whole list (and the totals).
  all() {
    this.whole = true;
    this.reload.request();
  }

  // A deleted document: out of the list shown, then the totals read again.
  // Nothing else is read: the list without it is what the store holds.
  removed(id: string) {
    this.ids.delete(id);
    this.deleted.add(id);
    if (this.merging > 0) this.droppedWhileMerging.add(id);
    this.drop.request();
    this.totals = true;
    this.reload.request();
  }

  dispose() {
    this.reload.cancel();
    this.drop.cancel();
  }

  private dropDeleted() {
    const gone = this.deleted;
    this.deleted = new Set();
    this.client.setQueryData<Document[]>(queryKeys.documents, (list) =>
      list && list.some((d) => gone.has(d.id)) ? list.filter((d) => !gone.has(d.id)) : list,
    );
    // A whole list on its way was read before: it is read again.
    if (this.client.isFetching({ queryKey: queryKeys.documents }) > 0) this.all();
  }

  private flush() {
    const ids = [...this.ids];
    const whole = this.whole || ids.length > MERGED_DOCUMENTS_MAX;
    const totals = this.totals;
    this.ids.clear();
    this.whole = false;
    this.totals = false;
    if (whole) invalidate(this.client, LIBRARY);
    else if (ids.length > 0) void this.merge(ids);
    else if (totals) void this.client.invalidateQueries({ queryKey: queryKeys.stats });
  }

  private async merge(ids: string[]) {
    this.merging += 1;
    try {
      await refreshDocuments(this.client, ids, this.droppedWhileMerging);
    } finally {
      this.merging -= 1;
      if (this.merging === 0) this.droppedWhileMerging.clear();
    }
  }
}

export function useLibraryRefresher(): LibraryRefresher {
  const client = useQueryClient();
  const [refresher] = useState(() => new LibraryRefresher(client));
  useEffect(() => () => refresher.dispose(), [refresher]);
  return refresher;
}
