import {
  ChevronLeft,
  CircleHelp,
  Database,
  FilePlus,
  FolderPlus,
  Loader2,
  MessageSquare,
  MessageSquarePlus,
  Settings,
  Trash2,
} from 'lucide-react';
import { memo, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { openDialog } from '../lib/bridge';
import { rejectionMessage } from '../lib/errors';
import { conversationDisplayTitle, fileName, format_file_size } from '../lib/format';
import { useConversations, useDeleteConversation, useIngestDirectory, useIngestFile, useStats } from '../lib/queries';
import type { Document, IngestionProgress } from '../lib/types';
import { fixedProgress, type ProgressSource } from '../lib/progress';
import { BrandMark } from './icons';
import { DocumentLibrary } from './DocumentLibrary';
import { RowButton } from './RowButton';

export type LibraryMode = 'all' | 'selected';

const NO_PROGRESS: IngestionProgress[] = [];

export interface SidebarProps {
  onSettingsClick: () => void;
  onHelpClick: () => void;
  // The processing list's records: the live ones of an import, or a list.
  ingestionProgress: ProgressSource | IngestionProgress[];
  onDocumentClick: (doc: Document) => void;
  highlightedDocIds?: string[];
  currentConversationId: string | null;
  onConversationSelect: (id: string | null) => void;
  onNewConversation: () => void;
  selectedDocumentIds: string[];
  onDocumentSelectionChange: (ids: string[]) => void;
  libraryMode: LibraryMode;
  onLibraryModeChange: (mode: LibraryMode) => void;
  // A file or folder the person added that could not be taken in, with its
  // name and why.
  onAddFailed?: (message: string) => void;
}

export const FILE_FILTER = {
  name: 'Documents',
  extensions: [
    'pdf',
    'txt',
    'md',
    'mp4',
    'mkv',
    'avi',
    'mov',
    'webm',
    'mp3',
    'wav',
    'flac',
    'm4a',
    'png',
    'jpg',
    'jpeg',
  ],
};

function BrandSquare({ size }: { size: 32 | 36 }) {
  return (
    <div
      className={`glow-hover relative flex shrink-0 items-center justify-center rounded-xl bg-gradient-to-br from-cyan-500 to-blue-600 shadow-lg shadow-cyan-500/30 ${size === 32 ? 'h-8 w-8' : 'h-9 w-9'}`}
    >
      <BrandMark size={20} className="text-white" />
      <span className="absolute -bottom-0.5 -right-0.5 h-2.5 w-2.5 rounded-full border-2 border-slate-800 bg-emerald-500 shadow-lg shadow-emerald-500/50" />
    </div>
  );
}

// A section button: a full row when expanded, a 36 px icon square when not.
function SideButton({
  expanded,
  icon,
  label,
  onClick,
}: {
  expanded: boolean;
  icon: ReactNode;
  label: string;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      title={label}
      onClick={onClick}
      className={`flex items-center rounded-lg text-sm text-slate-400 transition-colors hover:bg-slate-700 hover:text-white ${
        expanded ? 'w-full gap-3 px-3 py-2' : 'h-9 w-9 justify-center'
      }`}
    >
      {icon}
      {expanded && <span>{label}</span>}
    </button>
  );
}

// The processing list's box: three entries high whatever it holds, so that
// nothing below it moves while entries come and go; more scroll inside it.
export const PROCESSING_ENTRY_PX = 54;
const PROCESSING_GAP_PX = 8;
export const PROCESSING_STEP_PX = PROCESSING_ENTRY_PX + PROCESSING_GAP_PX;
export const PROCESSING_BOX_PX = 3 * PROCESSING_ENTRY_PX + 2 * PROCESSING_GAP_PX;

// Subscribed on its own: a progress record draws this list again, not the
// sidebar around it. Only the entries in view (and one beyond each edge) are
// drawn: an import of small notes keeps hundreds of finished ones for their
// last seconds, and drawing them all four times a second was most of the
// window's work.
const ProcessingList = memo(function ProcessingList({ source }: { source: ProgressSource | IngestionProgress[] }) {
  const from = useMemo(() => (Array.isArray(source) ? fixedProgress(source) : source), [source]);
  const { entries, held } = useSyncExternalStore(from.subscribe, from.view);
  const [top, setTop] = useState(0);
  if (entries.length === 0 && !held) {
    // The next list starts at its top.
    if (top !== 0) setTop(0);
    return null;
  }
  const first = Math.max(0, Math.floor(top / PROCESSING_STEP_PX) - 1);
  const end = Math.min(entries.length, Math.ceil((top + PROCESSING_BOX_PX) / PROCESSING_STEP_PX) + 1);
  return (
    <div className="border-b border-slate-700 px-3 py-3" data-testid="processing-list">
      <div className="mb-2 text-xs font-semibold uppercase tracking-wider text-slate-500">Processing...</div>
      <div
        className="overflow-y-auto overscroll-contain"
        style={{ height: PROCESSING_BOX_PX, contain: 'strict' }}
        onScroll={(e) => setTop(e.currentTarget.scrollTop)}
        data-testid="processing-box"
      >
        <div
          className="relative"
          style={{ height: Math.max(0, entries.length * PROCESSING_STEP_PX - PROCESSING_GAP_PX) }}
        >
          {entries.slice(first, end).map((p, i) => (
            <div
              key={p.document_id}
              className="absolute inset-x-0 overflow-hidden rounded-lg bg-slate-700/50 p-2"
              style={{ top: (first + i) * PROCESSING_STEP_PX, height: PROCESSING_ENTRY_PX }}
              data-document-id={p.document_id}
            >
              <div className="truncate text-xs leading-4 text-slate-300" title={p.file_path}>
                {fileName(p.file_path)}
              </div>
              <div className="mt-1.5 flex items-center gap-2">
                <div className="h-1.5 flex-1 overflow-hidden rounded-full bg-slate-600">
                  {/* Scaled, not resized, and not animated: a change is one
                      frame, not a stream of them while records keep coming. */}
                  <div
                    className="h-full w-full origin-left rounded-full bg-blue-400"
                    style={{ transform: `scaleX(${Math.max(0, Math.min(1, p.progress))})` }}
                    data-progress={Math.max(0, Math.min(1, p.progress))}
                  />
                </div>
                <span className="text-[10px] leading-4 text-slate-500">{p.stage}</span>
              </div>
            </div>
          ))}
        </div>
      </div>
    </div>
  );
});

export function addFailure(path: string, rejection: unknown): string {
  return `Could not add ${fileName(path)}: ${rejectionMessage(rejection) ?? 'unknown error'}`;
}

// The library is drawn again only when what it shows changes, not on every
// progress event.
const Library = memo(DocumentLibrary);

export function Sidebar(props: SidebarProps) {
  const {
    onSettingsClick,
    onHelpClick,
    ingestionProgress,
    currentConversationId,
    onConversationSelect,
    onNewConversation,
    onAddFailed,
    ...library
  } = props;
  const [expanded, setExpanded] = useState(true);
  const scrollRef = useRef<HTMLDivElement>(null);
  const stats = useStats().data;
  const conversations = useConversations();
  const ingestFile = useIngestFile();
  const ingestDirectory = useIngestDirectory();
  const deleteConversation = useDeleteConversation();

  const addFiles = async () => {
    let chosen: string | string[] | null;
    try {
      chosen = await openDialog({ multiple: true, filters: [FILE_FILTER] });
    } catch (e) {
      console.error('Failed to open file dialog:', e);
      return;
    }
    if (chosen === null || chosen === undefined) return;
    for (const path of Array.isArray(chosen) ? chosen : [chosen]) {
      ingestFile.mutate(path, { onError: (e) => onAddFailed?.(addFailure(path, e)) });
    }
  };

  const addFolder = async () => {
    let chosen: string | string[] | null;
    try {
      chosen = await openDialog({ directory: true });
    } catch (e) {
      console.error('Failed to open folder dialog:', e);
      return;
    }
    if (typeof chosen === 'string') {
      const path = chosen;
      ingestDirectory.mutate({ path, recursive: true }, { onError: (e) => onAddFailed?.(addFailure(path, e)) });
    }
  };

  const removeConversation = (id: string) => {
    deleteConversation.mutate(id);
    if (id === currentConversationId) onConversationSelect(null);
  };

  return (
    <aside
      className={`own-layout glass-elevated relative z-10 flex h-full shrink-0 flex-col border-r border-slate-700 transition-all duration-300 ${
        expanded ? 'w-72' : 'w-16'
      }`}
    >
      {/* header */}
      <div className="border-b border-slate-700 p-3">
        {expanded ? (
          <div className="flex items-center justify-between">
            <div className="flex min-w-0 items-center gap-3">
              <BrandSquare size={32} />
              <div className="min-w-0">
                <div className="text-base font-bold tracking-tight text-white">Tessaryn</div>
                <div className="text-[10px] text-slate-500">Personal AI Memory</div>
              </div>
            </div>
            <CollapseButton expanded onClick={() => setExpanded(false)} />
          </div>
        ) : (
          <div className="flex flex-col items-center gap-2">
            <BrandSquare size={36} />
            <CollapseButton expanded={false} onClick={() => setExpanded(true)} />
          </div>
        )}
      </div>

      {/* add buttons */}
      <div className={`flex flex-col gap-1 border-b border-slate-700 p-3 ${expanded ? '' : 'items-center'}`}>
        <SideButton expanded={expanded} icon={<FilePlus size={16} />} label="Add Files" onClick={addFiles} />
        <SideButton expanded={expanded} icon={<FolderPlus size={16} />} label="Add Folder" onClick={addFolder} />
      </div>

      {/* totals */}
      {expanded && stats && (
        <div className="border-b border-slate-700 px-4 py-3 text-sm text-slate-400">
          <div className="flex items-center gap-2">
            <Database size={14} className="text-slate-400" />
            <span>
              {stats.total_documents} docs / {stats.total_chunks} chunks
            </span>
          </div>
          <div className="mt-0.5 text-xs text-slate-500">{format_file_size(stats.total_size_bytes)} indexed</div>
        </div>
      )}

      {/* processing */}
      {expanded && <ProcessingList source={ingestionProgress} />}

      {/* chats and documents */}
      <div ref={scrollRef} className="min-h-0 flex-1 overflow-y-auto">
        {expanded && (
          <div className="border-b border-slate-700 px-3 py-3">
            <div className="mb-2 flex items-center justify-between">
              <span className="text-xs font-semibold uppercase tracking-wider text-slate-500">Chats</span>
              <button
                type="button"
                title="New Chat"
                onClick={onNewConversation}
                className="flex items-center gap-1 rounded-md px-2 py-1 text-xs text-slate-400 transition-colors hover:bg-slate-700 hover:text-white"
              >
                <MessageSquarePlus size={14} />
                <span>New Chat</span>
              </button>
            </div>
            {conversations.isLoading ? (
              <div className="flex justify-center py-2">
                <Loader2 size={16} className="animate-spin text-slate-400" />
              </div>
            ) : !conversations.data || conversations.data.length === 0 ? (
              <div className="py-1 text-xs text-slate-500">No conversations yet</div>
            ) : (
              <ul aria-label="Chats" className="flex max-h-40 flex-col gap-0.5 overflow-y-auto">
                {conversations.data.map((c) => {
                  const current = c.id === currentConversationId;
                  // The row holds two buttons side by side, none inside the
                  // other: choosing the chat, and deleting it (shown on hover
                  // and while the row has the keyboard focus).
                  return (
                    <li
                      key={c.id}
                      data-conversation-id={c.id}
                      className={`group flex items-center gap-1 rounded-lg pr-1 text-sm transition-colors ${
                        current
                          ? 'bg-blue-600/20 text-white ring-1 ring-blue-500/50'
                          : 'text-slate-300 hover:bg-slate-700'
                      }`}
                    >
                      <button
                        type="button"
                        aria-current={current ? 'true' : undefined}
                        onClick={() => onConversationSelect(c.id)}
                        className="flex min-w-0 flex-1 items-center gap-2 rounded-lg px-2 py-1.5 text-left focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-cyan-500/60"
                      >
                        <MessageSquare size={14} className="shrink-0 text-slate-400" />
                        <span className="min-w-0 flex-1 truncate">{conversationDisplayTitle(c.title)}</span>
                      </button>
                      <RowButton
                        title="Delete conversation"
                        danger
                        className="hidden group-focus-within:block group-hover:block"
                        onClick={() => removeConversation(c.id)}
                      >
                        <Trash2 size={12} />
                      </RowButton>
                    </li>
                  );
                })}
              </ul>
            )}
          </div>
        )}
        <Library
          {...library}
          onSettingsClick={onSettingsClick}
          onHelpClick={onHelpClick}
          ingestionProgress={NO_PROGRESS}
          currentConversationId={currentConversationId}
          onConversationSelect={onConversationSelect}
          onNewConversation={onNewConversation}
          expanded={expanded}
          scrollRef={scrollRef}
        />
      </div>

      {/* footer */}
      <div className={`flex flex-col gap-1 border-t border-slate-700 p-3 ${expanded ? '' : 'items-center'}`}>
        <SideButton expanded={expanded} icon={<CircleHelp size={16} />} label="Help" onClick={onHelpClick} />
        <SideButton expanded={expanded} icon={<Settings size={16} />} label="Settings" onClick={onSettingsClick} />
      </div>
    </aside>
  );
}

function CollapseButton({ expanded, onClick }: { expanded: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      title={expanded ? 'Collapse sidebar' : 'Expand sidebar'}
      onClick={onClick}
      className={`flex items-center justify-center rounded-lg text-slate-400 transition-colors hover:bg-slate-700 hover:text-white ${
        expanded ? 'h-7 w-7' : 'h-9 w-9'
      }`}
    >
      <ChevronLeft size={16} className={`transition-transform duration-200 ${expanded ? '' : 'rotate-180'}`} />
    </button>
  );
}
