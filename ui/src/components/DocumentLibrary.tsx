import {
  ArrowUpDown,
  ArrowUpNarrowWide,
  Check,
  ChevronDown,
  ChevronRight,
  CircleCheck,
  CircleDashed,
  CircleX,
  Clock,
  FileType,
  Filter,
  FolderOpen,
  Grid3x3,
  HardDrive,
  KeyRound,
  List,
  Loader2,
  RefreshCw,
  Sparkles,
  Trash2,
} from 'lucide-react';
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from 'react';
import {
  TYPE_LABELS,
  TYPE_ORDER,
  UNCATEGORIZED,
  categorizeLabel,
  groupByTopic,
  groupByType,
  sortDocuments,
  topicOf,
  type LibraryView,
  type SortOrder,
} from '../lib/library';
import {
  useCategorizeAllDocuments,
  useDeleteDocument,
  useDocuments,
  useReingestDocument,
  useSettings,
} from '../lib/queries';
import { rejectionMessage } from '../lib/errors';
import type { Document, DocumentStatus, DocumentType } from '../lib/types';
import { TypeIcon } from './icons';
import { RowButton } from './RowButton';
import { VirtualList } from './VirtualList';
import type { SidebarProps } from './Sidebar';

const NO_DOCUMENTS: Document[] = [];

const SORTS: { value: SortOrder; label: string; icon: ReactNode }[] = [
  { value: 'recent', label: 'Recent', icon: <Clock size={14} /> },
  { value: 'alphabetical', label: 'A-Z', icon: <ArrowUpNarrowWide size={14} /> },
  { value: 'type', label: 'Type', icon: <FileType size={14} /> },
  { value: 'size', label: 'Size', icon: <HardDrive size={14} /> },
];

const VIEWS: { value: LibraryView; title: string; icon: ReactNode }[] = [
  { value: 'flat', title: 'List view', icon: <List size={14} /> },
  { value: 'grouped', title: 'Group by file type', icon: <Grid3x3 size={14} /> },
  { value: 'content', title: 'Group by content topic', icon: <FolderOpen size={14} /> },
];

// A completed document whose chunks have no vectors yet is found by its
// words only: it is not shown as plainly complete.
const NEEDS_KEY = 'Waiting for an API key to be searchable by meaning';
const NEEDS_EMBEDDINGS = 'Waiting for its embeddings to be searchable by meaning';

function StatusIcon({ status, waiting }: { status: DocumentStatus; waiting: string | null }) {
  if (status === 'processing') return <Loader2 size={16} className="shrink-0 animate-spin text-blue-400" />;
  if (status === 'completed' && waiting) {
    const Icon = waiting === NEEDS_KEY ? KeyRound : CircleDashed;
    return (
      <span title={waiting} className="flex shrink-0" data-testid="embeddings-pending">
        <Icon size={16} className="text-amber-400" />
      </span>
    );
  }
  if (status === 'completed') return <CircleCheck size={16} className="shrink-0 text-green-400" />;
  if (status === 'failed') return <CircleX size={16} className="shrink-0 text-red-400" />;
  return null;
}

// Why a failed document failed, shown under its title; null otherwise.
const failureOf = (doc: Document) => (doc.status === 'failed' && doc.error_message ? doc.error_message : null);

function rowHeight(inGroup: boolean, error: string | null) {
  if (error) return inGroup ? 'h-11 pr-1.5' : 'h-12 pr-2';
  return inGroup ? 'h-8 pr-1.5' : 'h-9 pr-2';
}

interface RowProps {
  doc: Document;
  expanded: boolean;
  filtered: boolean;
  selected: boolean;
  highlighted: boolean;
  inGroup: boolean;
  showTypeIcon: boolean;
  tooltip: string;
  // Why a completed document is not yet searchable by meaning; null when it is.
  waiting: string | null;
  reprocessing: boolean;
  onActivate: (doc: Document) => void;
  onReprocess: (id: string) => void;
  onDelete: (id: string) => void;
}

// A row is a plain box holding a button that opens (or, filtered, selects)
// the document, named by its title and status (the icon's colour tells a
// screen reader nothing), and beside it the row's own action buttons:
// buttons do not nest, and each is reached and worked by keyboard.
const DocumentRow = memo(function DocumentRow({
  doc,
  expanded,
  filtered,
  selected,
  highlighted,
  inGroup,
  showTypeIcon,
  tooltip,
  waiting,
  reprocessing,
  onActivate,
  onReprocess,
  onDelete,
}: RowProps) {
  const look = highlighted
    ? 'bg-cyan-500/20 ring-1 ring-cyan-400/50 animate-pulse'
    : filtered && selected
      ? 'bg-blue-600/10'
      : 'hover:bg-slate-700';
  const activate = () => onActivate(doc);
  const error = failureOf(doc);
  if (!expanded) {
    return (
      <div title={tooltip} data-document-id={doc.id} className={`mx-auto h-9 w-9 rounded-lg ${look}`}>
        <button
          type="button"
          aria-label={doc.title}
          aria-pressed={filtered ? selected : undefined}
          onClick={activate}
          className="flex h-full w-full items-center justify-center rounded-lg"
        >
          <TypeIcon type={doc.file_type} className={highlighted ? 'text-cyan-400' : 'text-slate-400'} />
        </button>
      </div>
    );
  }
  return (
    <div
      title={tooltip}
      data-document-id={doc.id}
      className={`group flex items-center gap-0.5 rounded-lg text-sm text-slate-300 ${rowHeight(inGroup, error)} ${look}`}
    >
      <button
        type="button"
        aria-label={`${doc.title}, ${doc.status}${waiting ? `, ${waiting.toLowerCase()}` : ''}`}
        aria-pressed={filtered ? selected : undefined}
        onClick={activate}
        className={`flex h-full min-w-0 flex-1 items-center gap-2 rounded-lg text-left ${inGroup ? 'pl-1.5' : 'pl-2'}`}
      >
        {filtered && (
          <span
            aria-hidden="true"
            className={`flex h-4 w-4 shrink-0 items-center justify-center rounded border ${
              selected ? 'border-blue-600 bg-blue-600' : 'border-slate-500'
            }`}
          >
            {selected && <Check size={12} className="text-white" />}
          </span>
        )}
        {showTypeIcon && (
          <TypeIcon type={doc.file_type} className={`shrink-0 ${highlighted ? 'text-cyan-400' : 'text-slate-400'}`} />
        )}
        {error ? (
          <span className="flex min-w-0 flex-1 flex-col">
            <span className="truncate">{doc.title}</span>
            <span data-testid="document-error" className="truncate text-xs text-red-300">
              {error}
            </span>
          </span>
        ) : (
          <span className="min-w-0 flex-1 truncate">{doc.title}</span>
        )}
        <StatusIcon status={doc.status} waiting={waiting} />
      </button>
      {!filtered && (
        <div className="hidden shrink-0 items-center gap-0.5 group-focus-within:flex group-hover:flex">
          <RowButton title="Re-process document" onClick={() => onReprocess(doc.id)}>
            <RefreshCw size={12} className={reprocessing ? 'animate-spin' : ''} />
          </RowButton>
          <RowButton title="Delete document" danger onClick={() => onDelete(doc.id)}>
            <Trash2 size={12} />
          </RowButton>
        </div>
      )}
    </div>
  );
});

interface GroupHeaderProps {
  open: boolean;
  icon: ReactNode;
  label: string;
  count: number;
  selectedCount: number;
  onToggle: () => void;
}

function GroupHeader({ open, icon, label, count, selectedCount, onToggle }: GroupHeaderProps) {
  return (
    <button
      type="button"
      onClick={onToggle}
      className="flex h-7 w-full items-center gap-2 rounded-lg px-2 text-xs text-slate-300 hover:bg-slate-700"
    >
      {open ? (
        <ChevronDown size={14} className="text-slate-400" />
      ) : (
        <ChevronRight size={14} className="text-slate-400" />
      )}
      {icon}
      <span className="truncate">{label}</span>
      <span className="text-slate-500">({count})</span>
      {selectedCount > 0 && <span className="ml-auto shrink-0 text-blue-400">{selectedCount} selected</span>}
    </button>
  );
}

type LibraryProps = SidebarProps & { expanded: boolean; scrollRef: RefObject<HTMLElement | null> };

type Item =
  { kind: 'row'; doc: Document; group: 'type' | 'topic' | null } | ({ kind: 'header'; key: string } & GroupHeaderProps);

// Fixed slot heights, the 2 px gap between rows included.
const ROW_PX = 38;
const GROUP_ROW_PX = 34;
const HEADER_PX = 30;
// A failed row's second line, the reason, takes 12 px more.
const ERROR_LINE_PX = 12;
const heightOf = (item: Item, expanded: boolean) => {
  if (item.kind === 'header') return HEADER_PX;
  const base = item.group ? GROUP_ROW_PX : ROW_PX;
  return expanded && failureOf(item.doc) ? base + ERROR_LINE_PX : base;
};
const keyOf = (item: Item) => (item.kind === 'header' ? `h:${item.key}` : `d:${item.doc.id}`);

export function DocumentLibrary({
  expanded,
  scrollRef,
  onDocumentClick,
  highlightedDocIds,
  onNewConversation,
  selectedDocumentIds,
  onDocumentSelectionChange,
  libraryMode,
  onLibraryModeChange,
}: LibraryProps) {
  const documents = useDocuments();
  const waitingFor = useSettings().data?.gemini_api_key ? NEEDS_EMBEDDINGS : NEEDS_KEY;
  const reingest = useReingestDocument();
  const { mutate: removeDocument } = useDeleteDocument();
  const categorize = useCategorizeAllDocuments();
  const [sortOrder, setSortOrder] = useState<SortOrder>('recent');
  const [sortOpen, setSortOpen] = useState(false);
  const [view, setView] = useState<LibraryView>('flat');
  const [closedTypes, setClosedTypes] = useState<Set<DocumentType>>(() => new Set(TYPE_ORDER));
  const [closedTopics, setClosedTopics] = useState<Set<string>>(() => new Set());
  const [topicsInitialised, setTopicsInitialised] = useState(false);
  const sortRef = useRef<HTMLDivElement>(null);

  const docs = documents.data ?? NO_DOCUMENTS;
  const filtered = libraryMode === 'selected';
  const sorted = useMemo(() => sortDocuments(docs, sortOrder), [docs, sortOrder]);
  const selected = useMemo(() => new Set(selectedDocumentIds), [selectedDocumentIds]);
  const highlighted = useMemo(() => new Set(highlightedDocIds ?? []), [highlightedDocIds]);

  // The first non-empty list closes every topic present then; topics that
  // appear later start open.
  useEffect(() => {
    if (topicsInitialised || docs.length === 0) return;
    setClosedTopics(new Set(docs.map(topicOf)));
    setTopicsInitialised(true);
  }, [docs, topicsInitialised]);

  useEffect(() => {
    if (!sortOpen) return;
    const onDown = (e: MouseEvent) => {
      if (sortRef.current && !sortRef.current.contains(e.target as Node)) setSortOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [sortOpen]);

  const selectedRef = useRef(selectedDocumentIds);
  selectedRef.current = selectedDocumentIds;
  const activate = useCallback(
    (doc: Document) => {
      if (!filtered) {
        onDocumentClick(doc);
        return;
      }
      const ids = selectedRef.current;
      onDocumentSelectionChange(ids.includes(doc.id) ? ids.filter((id) => id !== doc.id) : [...ids, doc.id]);
    },
    [filtered, onDocumentClick, onDocumentSelectionChange],
  );
  const { mutate: reingestDocument } = reingest;
  const reprocess = useCallback((id: string) => reingestDocument(id), [reingestDocument]);
  const del = useCallback((id: string) => removeDocument(id), [removeDocument]);

  const effectiveView: LibraryView = expanded ? view : 'flat';
  const slotHeight = useCallback((item: Item) => heightOf(item, expanded), [expanded]);
  const uncategorised = useMemo(() => docs.filter((d) => topicOf(d) === UNCATEGORIZED).length, [docs]);

  const items = useMemo((): Item[] => {
    const selectedIn = (list: Document[]) => (filtered ? list.filter((d) => selected.has(d.id)).length : 0);
    if (effectiveView === 'flat') return sorted.map((doc) => ({ kind: 'row', doc, group: null }));
    const out: Item[] = [];
    const add = (
      group: 'type' | 'topic',
      key: string,
      label: string,
      icon: ReactNode,
      docs: Document[],
      open: boolean,
      onToggle: () => void,
    ) => {
      out.push({
        kind: 'header',
        key,
        open,
        icon,
        label,
        count: docs.length,
        selectedCount: selectedIn(docs),
        onToggle,
      });
      if (open) for (const doc of docs) out.push({ kind: 'row', doc, group });
    };
    if (effectiveView === 'grouped') {
      for (const g of groupByType(sorted)) {
        const icon = <TypeIcon type={g.type} size={14} className="text-slate-400" />;
        add('type', g.type, TYPE_LABELS[g.type], icon, g.docs, !closedTypes.has(g.type), () =>
          setClosedTypes((s) => toggled(s, g.type)),
        );
      }
    } else {
      for (const g of groupByTopic(sorted)) {
        const icon = <FolderOpen size={14} className="text-blue-400" />;
        add('topic', g.topic, g.topic, icon, g.docs, !closedTopics.has(g.topic), () =>
          setClosedTopics((s) => toggled(s, g.topic)),
        );
      }
    }
    return out;
  }, [effectiveView, sorted, closedTypes, closedTopics, filtered, selected]);

  const renderItem = (item: Item) => {
    if (item.kind === 'header') {
      return <GroupHeader {...item} />;
    }
    const d = item.doc;
    const row = (
      <DocumentRow
        doc={d}
        expanded={expanded}
        filtered={filtered}
        selected={selected.has(d.id)}
        highlighted={highlighted.has(d.id)}
        inGroup={item.group !== null}
        showTypeIcon={effectiveView !== 'grouped'}
        tooltip={effectiveView === 'flat' ? d.title : d.file_path}
        waiting={d.status === 'completed' && d.embeddings_pending ? waitingFor : null}
        reprocessing={reingest.isPending}
        onActivate={activate}
        onReprocess={reprocess}
        onDelete={del}
      />
    );
    if (!item.group) return row;
    // The group's line runs along the whole slot, gap included.
    return (
      <div
        className={`ml-3 h-full border-l pb-0.5 pl-2 ${item.group === 'type' ? 'border-slate-700' : 'border-blue-500/30'}`}
      >
        {row}
      </div>
    );
  };

  let body: ReactNode;
  if (documents.isLoading) {
    body = (
      <div className="flex justify-center py-4">
        <Loader2 size={24} className="animate-spin text-slate-400" />
      </div>
    );
  } else if (sorted.length === 0) {
    // A library that could not be read is not an empty one.
    body =
      expanded && !documents.isError ? (
        <div className="px-2 py-4 text-center">
          <div className="text-sm text-slate-400">No documents yet</div>
          <div className="mt-1 text-xs text-slate-500">Add files or folders to get started</div>
        </div>
      ) : null;
  } else {
    body = (
      <>
        {effectiveView === 'content' && uncategorised > 0 && (
          <button
            type="button"
            disabled={categorize.isPending}
            onClick={() => categorize.mutate()}
            className="mb-2 flex w-full items-center justify-center gap-2 rounded-lg border border-blue-500/30 bg-blue-600/20 px-3 py-2 text-xs text-blue-400 hover:bg-blue-600/30 disabled:opacity-60"
          >
            {categorize.isPending ? <Loader2 size={14} className="animate-spin" /> : <Sparkles size={14} />}
            <span>{categorize.isPending ? 'Categorizing...' : categorizeLabel(uncategorised)}</span>
          </button>
        )}
        <VirtualList items={items} heightOf={slotHeight} keyOf={keyOf} render={renderItem} scrollRef={scrollRef} />
      </>
    );
  }

  const current = SORTS.find((s) => s.value === sortOrder)!;
  return (
    <div className={`py-3 ${expanded ? 'px-3' : 'px-1'}`}>
      {expanded && (
        <div className="mb-2 flex items-center justify-between">
          <span className="text-xs font-semibold uppercase tracking-wider text-slate-500">Documents</span>
          <button
            type="button"
            title={filtered ? 'Search all documents' : 'Filter by selected documents'}
            onClick={() => onLibraryModeChange(filtered ? 'all' : 'selected')}
            className={`flex items-center gap-1 rounded-md px-2 py-1 text-xs transition-colors ${
              filtered ? 'bg-blue-600/30 text-blue-400' : 'text-slate-400 hover:bg-slate-700'
            }`}
          >
            <Filter size={12} />
            <span>{filtered ? 'Filtered' : 'All'}</span>
          </button>
        </div>
      )}
      {expanded && filtered && (
        <div className="mb-2 rounded-lg border border-blue-500/20 bg-blue-600/10 p-2 text-xs text-blue-400">
          <div className="flex items-center justify-between">
            <span>{selectedDocumentIds.length} selected</span>
            {docs.length > 0 && (
              <button
                type="button"
                className="hover:underline"
                onClick={() =>
                  onDocumentSelectionChange(selectedDocumentIds.length === docs.length ? [] : docs.map((d) => d.id))
                }
              >
                {selectedDocumentIds.length === docs.length ? 'Deselect all' : 'Select all'}
              </button>
            )}
          </div>
          <div className="mt-2 flex items-center justify-between border-t border-blue-500/20 pt-2">
            <span>Applies to new chats</span>
            <button type="button" className="hover:underline" onClick={onNewConversation}>
              Start new chat
            </button>
          </div>
        </div>
      )}
      {expanded && docs.length > 1 && (
        <div className="mb-2 flex items-center justify-between">
          <div className="relative" ref={sortRef}>
            <button
              type="button"
              onClick={() => setSortOpen((o) => !o)}
              className="flex items-center gap-1 rounded-md px-1.5 py-1 text-xs text-slate-400 hover:bg-slate-700"
            >
              <ArrowUpDown size={12} />
              <span>Sort: {current.label}</span>
            </button>
            {sortOpen && (
              <div className="absolute left-0 top-full z-20 mt-1 min-w-[120px] rounded-lg border border-slate-600 bg-slate-700 py-1 shadow-xl">
                {SORTS.map((s) => (
                  <button
                    key={s.value}
                    type="button"
                    onClick={() => {
                      setSortOrder(s.value);
                      setSortOpen(false);
                    }}
                    className={`flex w-full items-center gap-2 px-3 py-1.5 text-xs hover:bg-slate-600 ${
                      s.value === sortOrder ? 'text-blue-400' : 'text-slate-300'
                    }`}
                  >
                    {s.icon}
                    <span>{s.label}</span>
                  </button>
                ))}
              </div>
            )}
          </div>
          <div className="flex items-center rounded-lg bg-slate-700/50 p-0.5">
            {VIEWS.map((v) => (
              <button
                key={v.value}
                type="button"
                title={v.title}
                onClick={() => setView(v.value)}
                className={`rounded-md p-1 ${view === v.value ? 'bg-slate-600 text-blue-400 shadow' : 'text-slate-400'}`}
              >
                {v.icon}
              </button>
            ))}
          </div>
        </div>
      )}
      {expanded && documents.isError && (
        <div role="alert" className="mb-2 rounded-lg border border-red-500/30 bg-red-500/10 px-2 py-3 text-center">
          <div className="text-sm text-red-300">The library could not be read</div>
          <div className="mt-1 break-words text-xs text-slate-400">{rejectionMessage(documents.error)}</div>
        </div>
      )}
      {body}
    </div>
  );
}

function toggled<T>(set: Set<T>, value: T): Set<T> {
  const next = new Set(set);
  if (next.has(value)) next.delete(value);
  else next.add(value);
  return next;
}
