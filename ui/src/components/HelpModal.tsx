import { useState, type ReactNode } from 'react';
import { BookOpen, Camera, FileText, Key, MessageSquare, SlidersHorizontal } from 'lucide-react';
import { API_KEY_PAGE } from '../lib/settingsForm';
import { ModalFrame } from './modalParts';

export interface HelpModalProps {
  onClose: () => void;
}

type PageId = 'getting-started' | 'documents' | 'chat' | 'capture' | 'api-key' | 'advanced';

const PAGES: { id: PageId; label: string; icon: ReactNode; body: () => ReactNode }[] = [
  { id: 'getting-started', label: 'Getting Started', icon: <BookOpen size={16} />, body: GettingStarted },
  { id: 'documents', label: 'Documents', icon: <FileText size={16} />, body: Documents },
  { id: 'chat', label: 'Chat & Search', icon: <MessageSquare size={16} />, body: ChatPage },
  { id: 'capture', label: 'Screen Capture', icon: <Camera size={16} />, body: CapturePage },
  { id: 'api-key', label: 'API Key Setup', icon: <Key size={16} />, body: ApiKeyPage },
  { id: 'advanced', label: 'Advanced Settings', icon: <SlidersHorizontal size={16} />, body: AdvancedPage },
];

// The built-in guide: static pages chosen from a navigation column.
export function HelpModal({ onClose }: HelpModalProps) {
  const [page, setPage] = useState<PageId>('getting-started');
  const current = PAGES.find((p) => p.id === page)!;
  return (
    <ModalFrame
      titleId="help-title"
      title="Help & Reference"
      closeLabel="Close help"
      onClose={onClose}
      size="h-[80vh] max-w-3xl"
    >
      <div className="flex min-h-0 flex-1">
        <nav className="w-56 shrink-0 space-y-1 overflow-y-auto border-r border-slate-700 p-3">
          {PAGES.map((p) => (
            <button
              key={p.id}
              type="button"
              aria-current={p.id === page ? 'page' : undefined}
              onClick={() => setPage(p.id)}
              className={`flex w-full items-center gap-2 whitespace-nowrap rounded-lg px-3 py-2 text-left text-sm transition-colors ${
                p.id === page
                  ? 'bg-gradient-to-r from-cyan-500 to-blue-600 text-white shadow-lg shadow-cyan-500/20'
                  : 'text-slate-400 hover:bg-slate-700 hover:text-slate-200'
              }`}
            >
              {p.icon}
              {p.label}
            </button>
          ))}
        </nav>
        <div className="min-w-0 flex-1 overflow-y-auto p-6">{current.body()}</div>
      </div>
    </ModalFrame>
  );
}

// --- page make-up --------------------------------------------------------------

function Title({ children }: { children: ReactNode }) {
  return <h3 className="mb-4 text-2xl font-bold text-blue-400">{children}</h3>;
}

function Section({ heading, children }: { heading: string; children: ReactNode }) {
  return (
    <section className="mb-6">
      <h4 className="mb-2 text-base font-semibold text-white">{heading}</h4>
      <div className="space-y-2 text-sm leading-relaxed text-slate-300">{children}</div>
    </section>
  );
}

function Steps({ children }: { children: ReactNode }) {
  return <ol className="list-decimal space-y-1 pl-5">{children}</ol>;
}

function Bullets({ children, columns = false }: { children: ReactNode; columns?: boolean }) {
  return <ul className={`list-disc pl-5 ${columns ? 'grid grid-cols-2 gap-x-6 gap-y-1' : 'space-y-1'}`}>{children}</ul>;
}

function Item({ label, children }: { label?: string; children: ReactNode }) {
  return (
    <li>
      {label && <strong className="text-slate-100">{label}</strong>} {children}
    </li>
  );
}

function Note({ heading, danger = false, children }: { heading: string; danger?: boolean; children: ReactNode }) {
  return (
    <div
      className={`mb-6 rounded-lg border p-4 text-sm ${
        danger ? 'border-red-500/30 bg-red-500/10' : 'border-blue-500/20 bg-blue-600/10'
      }`}
    >
      <h4 className={`mb-2 font-semibold ${danger ? 'text-red-400' : 'text-blue-400'}`}>{heading}</h4>
      <div className="space-y-2 text-slate-300">{children}</div>
    </div>
  );
}

// --- pages ---------------------------------------------------------------------

function GettingStarted() {
  return (
    <>
      <Title>Welcome to Tessaryn</Title>
      <p className="mb-6 text-sm leading-relaxed text-slate-300">
        Tessaryn is a local-first, AI-powered document retrieval system. Search and chat with your documents in natural
        language, with your full conversation history kept and your documents organised.
      </p>
      <Section heading="Quick Start">
        <Steps>
          <Item>Set up your Gemini API key in Settings (required).</Item>
          <Item>Add documents with &quot;Add Files&quot; or &quot;Add Folder&quot; in the sidebar.</Item>
          <Item>Wait until they are processed; a progress indicator shows how far it has got.</Item>
          <Item>Ask questions about your documents in the chat panel.</Item>
          <Item>Conversations are saved automatically; switch between them in the sidebar.</Item>
        </Steps>
      </Section>
      <Note heading="Supported File Types">
        <Bullets columns>
          <Item>PDF documents</Item>
          <Item>Text files (.txt)</Item>
          <Item>Markdown files (.md)</Item>
          <Item>Images (.png, .jpg)</Item>
          <Item>Videos (.mp4, .mkv, .avi)</Item>
          <Item>Audio (.mp3, .wav, .flac)</Item>
        </Bullets>
      </Note>
      <Note heading="Key Features">
        <Bullets>
          <Item label="Conversation history:">every chat is saved and can be searched.</Item>
          <Item label="Document filtering:">limit a search to the documents you choose.</Item>
          <Item label="Smart organisation:">view your documents by file type or by content topic.</Item>
          <Item label="AI-powered categorisation:">documents are sorted by what they are about.</Item>
        </Bullets>
      </Note>
    </>
  );
}

function Documents() {
  return (
    <>
      <Title>Managing Documents</Title>
      <Section heading="Adding Documents">
        <Bullets>
          <Item label="Add Files:">choose one or more single files.</Item>
          <Item label="Add Folder:">import every supported file of a folder.</Item>
          <Item label="Watched Folders:">folders set up in Settings sync new files automatically.</Item>
        </Bullets>
      </Section>
      <Section heading="View Modes">
        <p>Use the toggle buttons to switch between views:</p>
        <Bullets>
          <Item label="List view:">a flat list of all documents.</Item>
          <Item label="Type view:">documents grouped by file type.</Item>
          <Item label="Content view:">documents grouped by topic.</Item>
        </Bullets>
        <p>In Content view, &quot;Categorize documents&quot; lets the AI sort files that have no topic yet.</p>
      </Section>
      <Section heading="Document Filtering">
        <Steps>
          <Item>Press the &quot;All&quot; button to switch to &quot;Filtered&quot; mode.</Item>
          <Item>Choose documents with their check boxes.</Item>
          <Item>The chat then searches only those documents.</Item>
        </Steps>
        <p>
          <strong className="text-slate-100">Note:</strong> the filtering applies to new conversations only.
        </p>
      </Section>
      <Section heading="Document Actions">
        <p>
          Click a document to show it in the source panel. On hover, the refresh icon processes it again and the trash
          icon deletes it.
        </p>
      </Section>
      <Section heading="Processing Status">
        <Bullets>
          <li>
            <strong className="text-blue-400">Blue spinner:</strong> the document is being processed.
          </li>
          <li>
            <strong className="text-green-400">Green check:</strong> the document is indexed.
          </li>
          <li>
            <strong className="text-red-400">Red X:</strong> processing failed.
          </li>
        </Bullets>
      </Section>
    </>
  );
}

function ChatPage() {
  return (
    <>
      <Title>Chat &amp; Search</Title>
      <Section heading="How It Works">
        <p>
          A hybrid search that combines vector similarity with keyword matching finds the passages most relevant to your
          question, and the AI writes an answer from them with citations.
        </p>
      </Section>
      <Section heading="Conversations">
        <Bullets>
          <Item>Every conversation is saved; the history is in the &quot;Chats&quot; section of the sidebar.</Item>
          <Item>Click a conversation to switch to it.</Item>
          <Item>The &quot;+&quot; button starts a new conversation.</Item>
          <Item>On hover, the trash icon deletes a conversation.</Item>
        </Bullets>
      </Section>
      <Section heading="Document Filtering">
        <Steps>
          <Item>Switch the Documents section to filter mode.</Item>
          <Item>Select the documents you want.</Item>
          <Item>Start a new conversation: the AI only looks at the selected documents.</Item>
        </Steps>
      </Section>
      <Section heading="Tips for Better Results">
        <Bullets>
          <Item>Ask specific questions.</Item>
          <Item>Name the document when you look for its content.</Item>
          <Item>Narrow the search with document filtering.</Item>
          <Item>Click a citation chip to see the passage it comes from.</Item>
          <Item>The source panel shows the whole context of a cited text.</Item>
        </Bullets>
      </Section>
      <Section heading="Citations">
        <p>
          Answers carry clickable citation chips naming the documents they draw on. A click opens the source in the
          right-hand panel with the relevant text highlighted.
        </p>
      </Section>
    </>
  );
}

function CapturePage() {
  return (
    <>
      <Title>Screen Capture</Title>
      <Section heading="Overview">
        <p>
          Screenshots are taken automatically at intervals and their text is extracted by OCR, which makes your screen
          activity searchable.
        </p>
      </Section>
      <Section heading="Settings">
        <Bullets>
          <Item label="Enable/Disable:">switch automatic captures on or off.</Item>
          <Item label="Capture Mode:">the active window or the full screen.</Item>
          <Item label="Interval:">how often a screenshot is taken, in seconds.</Item>
          <Item label="Excluded Apps:">applications that are ignored during capture.</Item>
        </Bullets>
      </Section>
      <Section heading="Manual Capture">
        <p>
          The global hotkey, Ctrl+Shift+S by default, takes a screenshot at any time. It can be changed in Settings.
        </p>
      </Section>
      <Note heading="Privacy Note">
        <p>
          Screenshots are stored on your device only. Each one is sent to the Gemini API, which extracts its text by
          OCR.
        </p>
      </Note>
    </>
  );
}

function ApiKeyPage() {
  return (
    <>
      <Title>API Key Setup</Title>
      <Section heading="Getting a Gemini API Key">
        <Steps>
          <Item>
            Go to <span className="font-mono text-blue-400">{API_KEY_PAGE}</span>
          </Item>
          <Item>Sign in with your Google account</Item>
          <Item>Click &quot;Create API Key&quot;</Item>
          <Item>Copy the generated key</Item>
          <Item>Paste it in Tessaryn Settings</Item>
        </Steps>
      </Section>
      <Section heading="API Usage">
        <p>Tessaryn uses the Gemini API for:</p>
        <Bullets>
          <Item>Generating text embeddings for search</Item>
          <Item>OCR for images and scanned PDFs</Item>
          <Item>Answering questions about your documents</Item>
        </Bullets>
      </Section>
      <Note heading="Free Tier">
        <p>
          The API&apos;s free tier should be enough for personal use; the provider&apos;s current pricing gives the
          limits.
        </p>
      </Note>
      <Note heading="Security">
        <p>
          Your key is stored locally and never shared. API calls go directly from your device to the provider&apos;s
          servers.
        </p>
      </Note>
    </>
  );
}

const TUNING: { heading: string; text: string; bullets: [string, string][] }[] = [
  {
    heading: 'Chunk Size (tokens)',
    text: 'How documents are split into pieces that are indexed separately.',
    bullets: [
      ['Default: 512 tokens', '(about 400 words): a balance between context and precision.'],
      ['Smaller (256-384):', 'more precise retrieval, but context may be lost.'],
      ['Larger (768-1024):', 'more context per chunk, less precise matching.'],
    ],
  },
  {
    heading: 'Chunk Overlap (tokens)',
    text: 'How much text neighbouring chunks share, so that nothing at a chunk boundary is lost.',
    bullets: [
      ['Default: 50 tokens', '(no boundary issues without much redundancy).'],
      ['Lower (20-30):', 'less storage, but context at the boundaries may be missed.'],
      ['Higher (100-150):', 'better continuity, more storage and processing.'],
    ],
  },
  {
    heading: 'Max Context Chunks',
    text: 'The most chunks included when an answer is written; more chunks give more context but cost more and answer more slowly.',
    bullets: [
      ['Default: 20 chunks', '(balanced).'],
      ['Lower (5-10):', 'faster, focused answers and less API use.'],
      ['Higher (30-50):', 'fuller answers that may include less relevant content.'],
    ],
  },
  {
    heading: 'Video Segment Duration (seconds)',
    text: 'Videos are transcribed in segments of this length.',
    bullets: [
      ['Default: 300 seconds', '(5 minutes), good for most videos.'],
      ['Shorter (60-120):', 'finer timestamps, slower processing.'],
      ['Longer (600+):', 'faster processing, coarser time references.'],
    ],
  },
];

function AdvancedPage() {
  return (
    <>
      <Title>Advanced Settings</Title>
      <p className="mb-6 text-sm leading-relaxed text-slate-300">
        These settings control how documents are processed and retrieved. The defaults suit most cases.
      </p>
      {TUNING.map((t, i) => (
        <Section key={t.heading} heading={t.heading}>
          <p>{t.text}</p>
          <Bullets>
            {t.bullets.map(([label, text]) => (
              <Item key={label} label={label}>
                {text}
              </Item>
            ))}
          </Bullets>
          {i === 0 && (
            <p className="text-xs text-slate-500">
              Tip: smaller chunks suit technical documentation with many specific terms; larger chunks suit narrative
              content.
            </p>
          )}
        </Section>
      ))}
      <Section heading="Folder Sync (Auto-Import)">
        <p>
          This setting lives in the Sync tab of Settings. When it is on, the folders you select are watched and new or
          modified files are imported.
        </p>
        <Bullets>
          <Item>Add the folders you want to keep in sync.</Item>
          <Item>New files are indexed when they are detected.</Item>
          <Item>Switching it off pauses syncing without removing the folders.</Item>
        </Bullets>
      </Section>
      <Note heading="Danger Zone: Reset Database" danger>
        <p>
          Resetting permanently deletes your indexed documents, your conversation history and your synced folders. It
          cannot be undone.
        </p>
      </Note>
      <Note heading="When to Change Settings">
        <p>
          Changes to chunk size and overlap affect only documents ingested afterwards. Existing documents take them when
          they are processed again with their refresh button.
        </p>
      </Note>
    </>
  );
}
