import { useState, type ReactNode } from 'react';
import {
  BookOpen,
  Camera,
  ChevronLeft,
  ChevronRight,
  Clock,
  ExternalLink,
  Eye,
  FileText,
  Film,
  Image as ImageIcon,
  List,
  Music,
  X,
} from 'lucide-react';
import { commands } from '../lib/api';
import { convertFileSrc } from '../lib/bridge';
import { chunk_preview, split_page_sections } from '../lib/chunkText';
import { errorObjectMessage } from '../lib/errors';
import { format_media_time } from '../lib/format';
import { useChunks, useDocument } from '../lib/queries';
import type { Chunk, Document, DocumentType, SourceRef } from '../lib/types';
import { AudioPlayer, VideoPlayer } from './MediaPlayers';
import { PdfViewer } from './PdfViewer';
import { TypeIcon } from './icons';

export interface SourceViewerProps {
  source: SourceRef;
  onClose: () => void;
}

type ViewMode = 'preview' | 'chunks';

const PREVIEW_TYPES: readonly DocumentType[] = ['pdf', 'video', 'audio', 'image', 'screenshot'];

function isPicture(t: DocumentType | undefined): boolean {
  return t === 'image' || t === 'screenshot';
}

function timeRange(chunk: Chunk): string | null {
  if (chunk.timestamp_start === null) return null;
  const start = format_media_time(chunk.timestamp_start);
  return chunk.timestamp_end === null ? start : `${start} - ${format_media_time(chunk.timestamp_end)}`;
}

export function ChunkTextView({ content }: { content: string }) {
  const sections = split_page_sections(content);
  if (sections.length === 0) return <p className="text-sm italic text-slate-500">No content available</p>;
  return (
    <div className="space-y-4">
      {sections.map((s, i) => (
        <div key={i}>
          {s.pageNumber !== null && (
            <div className="mb-2 flex items-center gap-2 border-b border-cyan-500/20 pb-1 text-xs font-medium text-cyan-400">
              <BookOpen size={12} />
              <span>Page {s.pageNumber}</span>
            </div>
          )}
          <p className="whitespace-pre-wrap break-words text-sm leading-relaxed">{s.content}</p>
        </div>
      ))}
    </div>
  );
}

function Header({
  title,
  titleClass,
  icon,
  subtitle,
  children,
  onClose,
}: {
  title: string;
  titleClass?: string;
  icon: ReactNode;
  subtitle?: string | null;
  children?: ReactNode;
  onClose: () => void;
}) {
  return (
    <div className="flex items-center gap-3 border-b border-slate-700 px-4 py-3">
      {icon}
      <div className="min-w-0 flex-1">
        <h3 className={`truncate text-sm font-semibold ${titleClass ?? 'text-slate-100'}`}>{title}</h3>
        {subtitle ? <p className="truncate text-xs text-slate-400">{subtitle}</p> : null}
      </div>
      {children}
      <button
        type="button"
        className="rounded-lg p-1.5 text-slate-400 hover:bg-slate-700 hover:text-slate-200"
        onClick={onClose}
        title="Close"
      >
        <X size={16} />
      </button>
    </div>
  );
}

function PictureView({ doc, title }: { doc: Document; title: string }) {
  const [hidden, setHidden] = useState(false);
  const meta = doc.file_type === 'screenshot' ? doc.metadata : null;
  const text = (key: string) => {
    const v = meta?.[key];
    return typeof v === 'string' && v ? v : null;
  };
  const app = text('source_app');
  const windowTitle = text('window_title');
  const resolution = text('resolution');
  return (
    <div className="flex h-full flex-col">
      <div className="flex min-h-0 flex-1 items-center justify-center bg-black/40 p-4">
        {!hidden && (
          <img
            src={convertFileSrc(doc.file_path)}
            alt={title}
            className="max-h-full max-w-full rounded-lg object-contain shadow-2xl"
            onError={() => {
              console.error('Failed to load image:', doc.file_path);
              setHidden(true);
            }}
          />
        )}
      </div>
      {meta && (app || windowTitle || resolution) && (
        <div className="flex flex-wrap gap-4 border-t border-slate-700 px-4 py-2 text-xs text-slate-400">
          {app && (
            <span>
              App: <span className="text-slate-200">{app}</span>
            </span>
          )}
          {windowTitle && (
            <span className="inline-block max-w-[300px] truncate align-bottom">
              Window: <span className="text-slate-200">{windowTitle}</span>
            </span>
          )}
          {resolution && (
            <span>
              Size: <span className="text-slate-200">{resolution}</span>
            </span>
          )}
        </div>
      )}
    </div>
  );
}

function ChunkView({
  source,
  type,
  chunks,
  position,
  current,
  onSelect,
}: {
  source: SourceRef;
  type: DocumentType | undefined;
  chunks: Chunk[];
  position: number;
  current: Chunk | undefined;
  onSelect: (index: number) => void;
}) {
  const media = type === 'video' || type === 'audio';
  const navButton = 'rounded p-1 text-slate-300 hover:bg-slate-700 disabled:opacity-30';
  return (
    <div className="h-full space-y-4 overflow-y-auto p-4">
      <div className="glass rounded-xl p-4">
        <div className="mb-3 flex items-center gap-2 text-xs">
          <span className="h-1.5 w-1.5 rounded-full bg-cyan-400" />
          <span className="font-medium text-slate-300">
            {current?.page_number != null ? `Page ${current.page_number}` : 'Matched Content'}
          </span>
          {current?.timestamp_start != null && (
            <span className="flex items-center gap-1 rounded bg-purple-500/20 px-1.5 py-0.5 text-purple-300">
              <Clock size={10} />
              {format_media_time(current.timestamp_start)}
            </span>
          )}
          <span className="ml-auto text-slate-400">{(source.relevance_score * 100).toFixed(0)}% match</span>
          <span className="rounded-full bg-slate-700 px-2 py-0.5 text-slate-300">{source.search_type}</span>
        </div>
        <div className="prose prose-invert prose-sm max-w-none">
          <ChunkTextView content={current?.content ? current.content : source.content} />
        </div>
      </div>

      {media && current && current.timestamp_start !== null && (
        <div className="flex items-start gap-3 rounded-xl border border-purple-500/30 bg-purple-500/10 p-3 text-sm">
          {type === 'video' ? (
            <Film size={18} className="text-purple-300" />
          ) : (
            <Music size={18} className="text-purple-300" />
          )}
          <div>
            <p className="text-purple-200">Timestamp: {timeRange(current)}</p>
            <p className="text-xs text-purple-300/70">
              Click &quot;Open&quot; below to play in your default {type === 'video' ? 'video' : 'audio'} player
            </p>
          </div>
        </div>
      )}

      {isPicture(type) && (
        <div className="flex items-center gap-3 rounded-xl border border-green-500/30 bg-green-500/10 p-3 text-sm text-green-300">
          {type === 'screenshot' ? <Camera size={18} /> : <ImageIcon size={18} />}
          <span>
            {type === 'screenshot' ? 'OCR-extracted text from screenshot' : 'AI-generated description of image content'}
          </span>
        </div>
      )}

      {chunks.length > 0 && (
        <div>
          <div className="mb-2 flex items-center justify-between">
            <div className="flex items-center gap-2 text-sm font-medium text-slate-200">
              <List size={14} />
              <span>All Chunks</span>
              <span className="rounded-full bg-slate-700 px-2 text-xs text-slate-300">{chunks.length}</span>
            </div>
            <div className="flex items-center gap-1 text-xs text-slate-300">
              <button
                type="button"
                className={navButton}
                aria-label="Previous chunk"
                disabled={position <= 0}
                onClick={() => onSelect(Math.max(0, position - 1))}
              >
                <ChevronLeft size={14} />
              </button>
              <span className="min-w-[60px] text-center">
                {position + 1} / {chunks.length}
              </span>
              <button
                type="button"
                className={navButton}
                aria-label="Next chunk"
                disabled={position >= chunks.length - 1}
                onClick={() => onSelect(Math.min(chunks.length - 1, position + 1))}
              >
                <ChevronRight size={14} />
              </button>
            </div>
          </div>
          <div className="max-h-[280px] space-y-2 overflow-y-auto pr-1">
            {chunks.map((c, i) => {
              const selected = i === position;
              return (
                <button
                  key={c.id}
                  type="button"
                  data-selected={selected || undefined}
                  onClick={() => onSelect(i)}
                  className={`w-full rounded-lg p-2.5 text-left transition-colors ${
                    selected
                      ? 'border-2 border-blue-500 bg-cyan-500/10'
                      : 'border border-slate-700 hover:border-slate-500'
                  }`}
                >
                  <div className="flex items-center gap-2 text-xs">
                    <span
                      className={`flex h-5 w-5 shrink-0 items-center justify-center rounded-full text-[10px] ${
                        selected ? 'bg-blue-600 text-white' : 'bg-slate-700 text-slate-300'
                      }`}
                    >
                      {c.chunk_index + 1}
                    </span>
                    {c.page_number !== null && <span className="text-slate-300">Page {c.page_number}</span>}
                    {c.timestamp_start !== null && (
                      <span className="text-purple-300">{format_media_time(c.timestamp_start)}</span>
                    )}
                    <span className="ml-auto text-slate-500">{c.token_count} tokens</span>
                  </div>
                  <p className="mt-1 line-clamp-2 text-xs text-slate-400">{chunk_preview(c.content)}</p>
                </button>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}

// Where the selection stands for which source and which chunk list.
interface Selection {
  source: SourceRef | null;
  chunks: Chunk[] | undefined;
  position: number;
}

export function SourceViewer({ source, onClose }: SourceViewerProps) {
  const docQuery = useDocument(source.document_id);
  const chunkQuery = useChunks(source.document_id);
  const [mode, setMode] = useState<ViewMode>('preview');
  const [sel, setSel] = useState<Selection>({ source: null, chunks: undefined, position: 0 });

  const chunks = chunkQuery.data;
  // On a new source or chunk list: the cited chunk when the list holds it;
  // otherwise the first chunk for a new source (or when the position fell
  // off the end), else the position the user chose. Settled while
  // rendering, so no frame shows a position past the list.
  let position = sel.position;
  if (chunks && (sel.source !== source || sel.chunks !== chunks)) {
    const cited = chunks.findIndex((c) => c.id === source.chunk_id);
    if (cited >= 0) position = cited;
    else if (sel.source !== source || position >= chunks.length) position = 0;
    setSel({ source, chunks, position });
  }
  const current = chunks?.[position];

  if (docQuery.isError || chunkQuery.isError) {
    const detail =
      errorObjectMessage(docQuery.error) ?? errorObjectMessage(chunkQuery.error) ?? 'Failed to load source data';
    return (
      <div className="glass-elevated flex h-full flex-col">
        <Header
          title="Error Loading Source"
          titleClass="text-red-400"
          icon={<FileText size={18} className="shrink-0 text-red-400" />}
          onClose={onClose}
        />
        <div className="flex flex-1 items-center justify-center p-6">
          <div className="glass rounded-xl p-6 text-center">
            <p className="font-medium text-red-400">Failed to load source</p>
            <p className="mt-1 text-sm text-slate-400">{detail}</p>
          </div>
        </div>
      </div>
    );
  }

  const doc = docQuery.data ?? null;
  const type = doc?.file_type;
  const hasPreview = !!doc && PREVIEW_TYPES.includes(doc.file_type);
  const highlightText = current?.content ? current.content : source.content;
  const currentTime = current?.timestamp_start ?? undefined;

  let subtitle: string | null = null;
  if (current) {
    const parts: string[] = [];
    if (current.page_number !== null) parts.push(`Page ${current.page_number}`);
    const time = timeRange(current);
    if (time) parts.push(time);
    subtitle = parts.join(' · ') || null;
  }

  const select = (i: number) => setSel({ source, chunks, position: i });

  let body: ReactNode;
  if (doc && hasPreview && mode === 'preview') {
    if (doc.file_type === 'pdf') {
      // While the chunk list loads, the cited page is the citation's own.
      const pageNumber = chunks ? current?.page_number : source.page_number;
      body = <PdfViewer filePath={doc.file_path} pageNumber={pageNumber} highlightText={highlightText} />;
    } else if (doc.file_type === 'video') {
      body = <VideoPlayer filePath={doc.file_path} currentTime={currentTime} />;
    } else if (doc.file_type === 'audio') {
      body = <AudioPlayer filePath={doc.file_path} currentTime={currentTime} title={doc.title} />;
    } else {
      body = <PictureView doc={doc} title={doc.title} />;
    }
  } else {
    body = (
      <ChunkView
        source={source}
        type={type}
        chunks={chunks ?? []}
        position={position}
        current={current}
        onSelect={select}
      />
    );
  }

  const switchButton = (m: ViewMode, title: string, icon: ReactNode) => (
    <button
      type="button"
      title={title}
      onClick={() => setMode(m)}
      className={`rounded-md p-1.5 ${
        mode === m ? 'bg-gradient-to-r from-cyan-500 to-blue-600 text-white' : 'text-slate-400 hover:text-slate-200'
      }`}
    >
      {icon}
    </button>
  );

  return (
    <div className="glass-elevated flex h-full flex-col">
      <Header
        title={source.document_title}
        icon={<TypeIcon type={type} size={18} className="shrink-0 text-cyan-400" />}
        subtitle={subtitle}
        onClose={onClose}
      >
        {hasPreview && (
          <div className="flex items-center gap-1 rounded-lg bg-slate-800 p-0.5">
            {switchButton('preview', 'PDF Preview', <Eye size={14} />)}
            {switchButton('chunks', 'Chunk List', <List size={14} />)}
          </div>
        )}
      </Header>
      <div className="min-h-0 flex-1">{body}</div>
      {doc && (
        <div className="flex items-center justify-between gap-3 border-t border-slate-700 px-4 py-2 text-xs">
          <span className="max-w-[70%] truncate text-slate-500" title={doc.file_path}>
            {doc.file_path}
          </span>
          <button
            type="button"
            className="flex items-center gap-1 font-medium text-cyan-400 hover:text-cyan-300"
            onClick={() => {
              if (!doc.file_path) return;
              commands.openFileInDefaultApp(doc.file_path).catch((e) => console.error('Failed to open file:', e));
            }}
          >
            <ExternalLink size={12} />
            Open
          </button>
        </div>
      )}
    </div>
  );
}
