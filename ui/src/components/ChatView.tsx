import { AlertCircle, BookOpen, Check, Copy, FileText, Film, Loader2, Send, Sparkles } from 'lucide-react';
import { memo, useCallback, useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { queryKeys } from '../lib/api';
import { errorObjectMessage } from '../lib/errors';
import { format_media_time } from '../lib/format';
import { useAsking, useConversationMessages, useQueryWithSources } from '../lib/queries';
import type { Citation, Role } from '../lib/types';
import { uuidv4 } from '../lib/uuid';
import { BottomList } from './BottomList';
import { Markdown } from './Markdown';

export interface ChatViewProps {
  onCitationClick: (citation: Citation) => void;
  conversationId: string | null;
  onConversationIdChange: (id: string) => void;
  selectedDocumentIds: string[];
}

export interface ChatMessageView {
  id: string;
  role: Role;
  content: string;
  citations: Citation[];
  // Added while the chat is open: fades in (a stored one just shows).
  live?: boolean;
}

export const MAX_CHUNKS = 20;
export const COPIED_MS = 2_000;
const INPUT_MAX_PX = 200;

export function CitationChip({ citation, onClick }: { citation: Citation; onClick: () => void }) {
  let body;
  if (citation.timestamp !== null && citation.timestamp !== undefined) {
    body = (
      <>
        <Film size={14} className="shrink-0 text-cyan-400" />
        <span className="min-w-0 max-w-[100px] truncate">{citation.document_title}</span>
        <span className="shrink-0 whitespace-nowrap font-semibold text-cyan-400">
          @{format_media_time(citation.timestamp)}
        </span>
      </>
    );
  } else if (citation.page_number !== null && citation.page_number !== undefined) {
    body = (
      <>
        <BookOpen size={14} className="shrink-0 text-cyan-400" />
        <span className="min-w-0 max-w-[120px] truncate">{citation.document_title}</span>
        <span className="mx-1 shrink-0 text-slate-500">—</span>
        <span className="shrink-0 whitespace-nowrap font-semibold text-cyan-400">Page {citation.page_number}</span>
      </>
    );
  } else {
    body = (
      <>
        <FileText size={14} className="shrink-0 text-cyan-400" />
        <span className="min-w-0 max-w-[120px] truncate">{citation.document_title}</span>
      </>
    );
  }
  // Never wider than its answer: in a narrow chat the title is cut, not the
  // bubble overrun.
  return (
    <button
      type="button"
      onClick={onClick}
      className="inline-flex min-w-0 max-w-full items-center gap-1.5 rounded-lg border border-cyan-500/20 bg-cyan-500/10 px-3 py-1.5 text-xs font-medium text-slate-200 transition-all duration-200 hover:border-cyan-500/40 hover:bg-cyan-500/20 hover:shadow-lg hover:shadow-cyan-500/10"
    >
      {body}
    </button>
  );
}

// Memoised: typing in the input must not parse every answer again.
const MessageBubble = memo(function MessageBubble({
  message: m,
  copied,
  onCopy,
  onCitationClick,
}: {
  message: ChatMessageView;
  copied: boolean;
  onCopy: (m: ChatMessageView) => void;
  onCitationClick: (c: Citation) => void;
}) {
  if (m.role === 'user') {
    return (
      <div className={`${m.live ? 'animate-fade-in ' : ''}flex justify-end`} data-role="user">
        <div className="max-w-[80%] whitespace-pre-wrap break-words rounded-2xl rounded-br-md bg-gradient-to-br from-cyan-500 to-blue-600 px-4 py-3 text-white shadow-lg shadow-cyan-500/20">
          {m.content}
        </div>
      </div>
    );
  }
  return (
    <div className={`${m.live ? 'animate-fade-in ' : ''}flex justify-start`} data-role="assistant">
      <div className="glass max-w-[80%] break-words rounded-2xl rounded-bl-md px-4 py-3 text-slate-100">
        <Markdown text={m.content} />
        {m.citations.length > 0 && (
          <div className="mt-3 border-t border-slate-700 pt-3">
            <div className="mb-2 text-xs font-medium text-cyan-400">Sources:</div>
            <div className="flex flex-wrap gap-2">
              {m.citations.map((c, i) => (
                <CitationChip key={`${c.chunk_id}-${i}`} citation={c} onClick={() => onCitationClick(c)} />
              ))}
            </div>
          </div>
        )}
        <div className="mt-2 flex justify-end border-t border-slate-700/50 pt-2">
          <button
            type="button"
            title="Copy answer with attribution"
            onClick={() => onCopy(m)}
            className="flex items-center gap-1 rounded px-2 py-0.5 text-xs text-slate-400 transition-colors hover:bg-slate-700 hover:text-white"
          >
            {copied ? (
              <>
                <Check size={12} className="text-green-400" />
                <span className="text-green-400">Copied</span>
              </>
            ) : (
              <>
                <Copy size={12} />
                <span>Copy</span>
              </>
            )}
          </button>
        </div>
      </div>
    </div>
  );
});

const messageKey = (m: ChatMessageView) => m.id;

async function copyText(text: string) {
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = document.createElement('textarea');
  area.value = text;
  document.body.appendChild(area);
  area.select();
  document.execCommand('copy');
  area.remove();
}

// Each showing of a conversation, or of a new chat, is one visit; a question
// belongs to the visit it was asked in. Numbered across the page, so a chat
// drawn afresh never takes up a question of the one before.
let visits = 0;
const nextVisit = () => ++visits;

// What is typed but not sent outlives the chat: New Chat draws it afresh.
let draft = '';

export function ChatView({
  onCitationClick,
  conversationId,
  onConversationIdChange,
  selectedDocumentIds,
}: ChatViewProps) {
  const client = useQueryClient();
  const [messages, setMessages] = useState<ChatMessageView[]>([]);
  const [input, setInputShown] = useState(() => draft);
  const setInput = useCallback((text: string) => {
    draft = text;
    setInputShown(text);
  }, []);
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const [failure, setFailure] = useState<{ error: unknown } | null>(null);
  const [visit, setVisit] = useState(nextVisit);
  // The visit on screen; none (0) once the chat is gone.
  const shown = useRef(visit);
  // Visits with a question of this chat under way.
  const inFlight = useRef(new Set<number>());
  const lastSeen = useRef<string | null>(null);
  // Whether the view shows the conversation as stored; it stops when a
  // question is asked here and what is on screen goes on from there.
  const following = useRef(false);
  const boxRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const stored = useConversationMessages(conversationId);
  const ask = useQueryWithSources();
  const asking = useAsking();

  useEffect(() => {
    shown.current = visit;
    return () => {
      shown.current = 0;
    };
  }, [visit]);

  // Follow the current conversation: a new id is a new visit, which shows
  // its cached messages at once and then as read from the store after it was
  // chosen (the cached copy may lack answers asked since it was taken), and
  // again when an answer asked in an earlier visit arrives; the id the chat
  // adopted itself keeps what is on screen.
  useEffect(() => {
    if (conversationId !== lastSeen.current) {
      lastSeen.current = conversationId;
      const next = nextVisit();
      shown.current = next;
      setVisit(next);
      following.current = conversationId !== null;
      if (conversationId === null) setMessages([]);
    }
    if (following.current && conversationId !== null && stored.data) {
      setMessages(
        stored.data.map((m) => ({ id: m.id, role: m.role, content: m.content, citations: m.citations ?? [] })),
      );
    }
  }, [conversationId, stored.data]);

  // A question runs here when it was asked in this visit, or, asked in an
  // earlier one, goes to the conversation shown.
  const busy =
    inFlight.current.has(visit) ||
    asking.some((a) => a.visit === visit || (conversationId !== null && a.conversationId === conversationId));

  const send = async () => {
    const query = input.trim();
    const at = shown.current;
    if (!query || busy || inFlight.current.has(at)) return;
    inFlight.current.add(at);
    // What is on screen now is what the question follows.
    following.current = false;
    setFailure(null);
    setMessages((m) => [...m, { id: uuidv4(), role: 'user', content: query, citations: [], live: true }]);
    setInput('');
    if (inputRef.current) inputRef.current.style.height = 'auto';
    const sentWith = conversationId;
    try {
      const r = await ask.mutateAsync({
        query,
        conversationId: sentWith ?? undefined,
        maxChunks: MAX_CHUNKS,
        documentIds: selectedDocumentIds.length > 0 ? selectedDocumentIds : undefined,
        visit: at,
      });
      if (shown.current !== at) {
        // The person has moved on: the answer is stored and shows where its
        // conversation is opened (at once, if that is on screen now); a
        // conversation it started is listed but does not become current.
        void client.invalidateQueries({ queryKey: queryKeys.conversationMessages(r.conversation_id) });
        if (r.conversation_id !== sentWith) void client.invalidateQueries({ queryKey: queryKeys.conversations });
        return;
      }
      if (r.conversation_id !== sentWith) {
        lastSeen.current = r.conversation_id;
        onConversationIdChange(r.conversation_id);
      }
      setMessages((m) => [
        ...m,
        { id: uuidv4(), role: 'assistant', content: r.answer, citations: r.citations ?? [], live: true },
      ]);
    } catch (error) {
      if (shown.current !== at) return;
      const text = errorObjectMessage(error) ?? 'Failed to get response';
      setMessages((m) => [
        ...m,
        { id: uuidv4(), role: 'assistant', content: `Error: ${text}`, citations: [], live: true },
      ]);
      setFailure({ error });
    } finally {
      inFlight.current.delete(at);
    }
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    void send();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== 'Enter' || e.shiftKey) return;
    // An input method still composing owns Enter.
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    void send();
  };

  const fitHeight = (el: HTMLTextAreaElement) => {
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, INPUT_MAX_PX)}px`;
  };

  const copy = useCallback(async (m: ChatMessageView) => {
    try {
      await copyText(`${m.content}\n\n— Generated with Tessaryn`);
    } catch (e) {
      console.error('Failed to copy:', e);
      return;
    }
    setCopiedId(m.id);
    setTimeout(() => setCopiedId(null), COPIED_MS);
  }, []);

  return (
    <div className="relative z-10 flex h-full flex-col">
      <div ref={boxRef} className="flex-1 overflow-y-auto p-4" data-testid="messages">
        {messages.length === 0 ? (
          <div className="flex h-full flex-col items-center justify-center text-center text-slate-400">
            <div className="relative mb-6">
              <div className="halo" />
              <Sparkles size={56} className="relative text-cyan-400" />
            </div>
            <h1 className="mb-3 text-2xl font-bold tracking-tight text-white">
              Welcome to <span className="text-gradient">Tessaryn</span>
            </h1>
            <p className="max-w-md leading-relaxed text-slate-400">
              Ask questions about your documents. I&apos;ll search through your knowledge base and provide answers with
              citations.
            </p>
            <div className="mt-6 flex items-center gap-2 text-sm">
              <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-emerald-400 shadow-lg shadow-emerald-400/50" />
              <span>Ready to assist</span>
            </div>
          </div>
        ) : (
          <div className="flex flex-col">
            <BottomList
              items={messages}
              keyOf={messageKey}
              scrollRef={boxRef}
              render={(m) => (
                <MessageBubble message={m} copied={copiedId === m.id} onCopy={copy} onCitationClick={onCitationClick} />
              )}
            />
            {busy && (
              <div className="flex justify-start" data-testid="waiting">
                <div className="glass flex max-w-[80%] items-center gap-3 rounded-2xl px-4 py-3">
                  <div className="relative h-5 w-5">
                    <div className="absolute inset-0 rounded-full bg-cyan-500/30 blur-md" />
                    <div className="relative h-5 w-5 animate-spin rounded-full border-2 border-cyan-400 border-t-transparent" />
                  </div>
                  <span className="text-sm text-slate-300">Searching and analyzing...</span>
                </div>
              </div>
            )}
          </div>
        )}
      </div>

      <div className="glass border-x-0 border-b-0 border-t border-slate-700/50 p-4">
        {failure && (
          <div className="mb-3 flex items-center gap-2 rounded-lg border border-red-500/20 bg-red-500/10 px-3 py-2 text-sm text-red-400">
            <AlertCircle size={16} className="shrink-0" />
            <span>{errorObjectMessage(failure.error) ?? 'Failed to get response. Please try again.'}</span>
          </div>
        )}
        <form onSubmit={onSubmit} className="flex items-end gap-3">
          <label htmlFor="chat-input" className="sr-only">
            Question about your documents
          </label>
          <textarea
            id="chat-input"
            ref={inputRef}
            rows={1}
            value={input}
            placeholder="Ask a question about your documents..."
            onChange={(e) => setInput(e.target.value)}
            onInput={(e) => fitHeight(e.currentTarget)}
            onKeyDown={onKeyDown}
            className="max-h-[200px] min-h-[48px] flex-1 resize-none rounded-xl border border-slate-600/50 bg-slate-800/50 px-4 py-3 text-slate-100 placeholder-slate-500 outline-none transition-colors focus:border-cyan-500 focus:ring-2 focus:ring-cyan-500/20"
          />
          <button
            type="submit"
            title="Send"
            disabled={!input.trim() || busy}
            className="btn-primary flex h-12 w-12 shrink-0 items-center justify-center rounded-xl disabled:transform-none disabled:opacity-50 disabled:shadow-none"
          >
            {busy ? <Loader2 size={18} className="animate-spin" /> : <Send size={18} />}
          </button>
        </form>
        <div className="mt-2 text-center text-xs text-slate-500">
          Press <kbd className="rounded bg-slate-700/50 px-1.5 py-0.5 font-sans">Enter</kbd> to send,{' '}
          <kbd className="rounded bg-slate-700/50 px-1.5 py-0.5 font-sans">Shift+Enter</kbd> for new line
        </div>
      </div>
    </div>
  );
}
