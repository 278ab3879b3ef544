import { useState, type ReactNode } from 'react';
import {
  Camera,
  CircleCheck,
  Clock,
  Eye,
  EyeOff,
  FolderOpen,
  Key,
  Plus,
  RefreshCw,
  SlidersHorizontal,
  Trash2,
} from 'lucide-react';
import { useQueryClient } from '@tanstack/react-query';
import { queryKeys } from '../lib/api';
import { openDialog, openUrl } from '../lib/bridge';
import { rejectionMessage } from '../lib/errors';
import { useResetDatabase, useSettings } from '../lib/queries';
import {
  API_KEY_PAGE,
  advancedFromText,
  advancedShown,
  buildNewSettings,
  isMasked,
  withoutKey,
  type AdvancedField,
} from '../lib/settingsForm';
import {
  useAddWatchedFolder,
  useClearApiKey,
  useRemoveWatchedFolder,
  useRevealApiKey,
  useToggleAutoIngest,
  useUpdateSettings,
  useValidateApiKey,
  useWatcherStatus,
} from '../lib/settingsQueries';
import type { Settings, WatcherStatus } from '../lib/types';
import { CaptureSettingsPanel } from './CaptureSettingsPanel';
import { ConfirmPair, ErrorBox, ModalFrame, NoteBox, Spinner, Switch } from './modalParts';

const VALIDATION_FALLBACK = 'API key validation failed. Please check your key and try again.';

type Tab = 'api' | 'watch' | 'capture' | 'advanced';
type Edits = Partial<Pick<Settings, AdvancedField>>;

export interface SettingsModalProps {
  onClose: () => void;
}

function failureText(e: unknown, keyText: string): string {
  return withoutKey(rejectionMessage(e) ?? String(e), keyText);
}

export function SettingsModal({ onClose }: SettingsModalProps) {
  const settings = useSettings();
  const loaded = settings.data;
  const [tab, setTab] = useState<Tab>('api');
  const [keyText, setKeyText] = useState('');
  const [keyShown, setKeyShown] = useState(false);
  const [edits, setEdits] = useState<Edits>({});
  const [pending, setPending] = useState<string[]>([]);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);

  // Every new settings record replaces the edits and the key text; the query
  // keeps the same object while the content is unchanged.
  const [applied, setApplied] = useState<Settings | undefined>(undefined);
  if (loaded && loaded !== applied) {
    setApplied(loaded);
    setEdits({
      chunk_size: loaded.chunk_size,
      chunk_overlap: loaded.chunk_overlap,
      max_context_chunks: loaded.max_context_chunks,
      video_segment_duration: loaded.video_segment_duration,
    });
    setKeyText(loaded.gemini_api_key ?? '');
  }

  // The spinner stands only for the first load: a panel that asks again
  // after a failed load must not swap itself out for it.
  const [firstLoadOver, setFirstLoadOver] = useState(false);
  if (!firstLoadOver && !settings.isLoading) setFirstLoadOver(true);

  const update = useUpdateSettings();
  const addFolder = useAddWatchedFolder();

  async function save() {
    if (!loaded || saving) return;
    setSaving(true);
    setSaveError(null);
    try {
      await update.mutateAsync(buildNewSettings(loaded, edits, keyText));
    } catch (e) {
      setSaveError(failureText(e, keyText));
      setSaving(false);
      return;
    }
    const added: string[] = [];
    for (const folder of pending) {
      try {
        await addFolder.mutateAsync(folder);
        added.push(folder);
      } catch (e) {
        // What was added is saved; only the rest stays pending.
        setPending((p) => p.filter((f) => !added.includes(f)));
        setSaveError(failureText(e, keyText));
        setSaving(false);
        return;
      }
    }
    setPending([]);
    setSaving(false);
    onClose();
  }

  const tabs: { id: Tab; icon: ReactNode; label: ReactNode }[] = [
    { id: 'api', icon: <Key size={16} />, label: <>API</> },
    { id: 'watch', icon: <RefreshCw size={16} />, label: <>Sync</> },
    {
      id: 'capture',
      icon: <Camera size={16} />,
      label: (
        <span>
          <span className="hidden sm:inline">Screen </span>Capture
        </span>
      ),
    },
    { id: 'advanced', icon: <SlidersHorizontal size={16} />, label: <>Advanced</> },
  ];

  return (
    <ModalFrame
      titleId="settings-title"
      title="Settings"
      closeLabel="Close settings"
      onClose={onClose}
      size="max-h-[90vh] max-w-lg"
    >
      <div role="tablist" className="flex overflow-x-auto border-b border-slate-700 px-2">
        {tabs.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={tab === t.id}
            onClick={() => setTab(t.id)}
            className={`flex shrink-0 items-center gap-2 whitespace-nowrap border-b-2 px-4 py-3 text-sm font-medium transition-colors ${
              tab === t.id
                ? 'border-cyan-400 text-blue-400'
                : 'border-transparent text-slate-400 hover:text-slate-200'
            }`}
          >
            {t.icon}
            {t.label}
          </button>
        ))}
      </div>

      <div className="min-h-0 flex-1 overflow-y-auto px-6 py-5">
        {!firstLoadOver ? (
          <div role="status" aria-label="Loading settings" className="flex justify-center py-12 text-blue-400">
            <Spinner size={28} />
          </div>
        ) : tab === 'api' ? (
          <ApiTab keyText={keyText} setKeyText={setKeyText} keyShown={keyShown} setKeyShown={setKeyShown} />
        ) : tab === 'watch' ? (
          <SyncTab pending={pending} setPending={setPending} />
        ) : tab === 'capture' ? (
          <CaptureSettingsPanel />
        ) : (
          <AdvancedTab edits={edits} setEdits={setEdits} />
        )}
      </div>

      <div className="border-t border-slate-700 px-6 py-4">
        {saveError !== null && (
          <div className="mb-3">
            <ErrorBox>{saveError}</ErrorBox>
          </div>
        )}
        <div className="flex justify-end gap-3">
          <button type="button" onClick={onClose} className="btn-secondary rounded-lg px-4 py-2 text-sm">
            Cancel
          </button>
          <button
            type="button"
            onClick={() => void save()}
            disabled={saving}
            className="btn-primary flex items-center gap-2 rounded-lg px-4 py-2 text-sm disabled:opacity-60"
          >
            {saving && <Spinner size={14} />}
            Save Changes
          </button>
        </div>
      </div>
    </ModalFrame>
  );
}

// --- API -----------------------------------------------------------------------

function ApiTab({
  keyText,
  setKeyText,
  keyShown,
  setKeyShown,
}: {
  keyText: string;
  setKeyText: (t: string) => void;
  keyShown: boolean;
  setKeyShown: (v: boolean) => void;
}) {
  const reveal = useRevealApiKey();
  const validate = useValidateApiKey();
  const clear = useClearApiKey();
  const [confirmRemove, setConfirmRemove] = useState(false);

  function toggleShown() {
    if (keyShown) {
      setKeyShown(false);
      return;
    }
    reveal.mutate(undefined, {
      onSuccess: (key) => {
        if (key) {
          setKeyText(key);
          setKeyShown(true);
        }
        reveal.reset();
      },
    });
  }

  const canValidate = keyText.trim() !== '' && !isMasked(keyText) && !validate.isPending;

  return (
    <div className="space-y-5">
      <div>
        <label htmlFor="api-key" className="mb-2 block text-sm font-medium text-slate-300">
          Gemini API Key
        </label>
        <div className="flex gap-2">
          <div className="relative min-w-0 flex-1">
            <input
              id="api-key"
              type={keyShown ? 'text' : 'password'}
              value={keyText}
              onChange={(e) => setKeyText(e.target.value)}
              placeholder="Enter your Gemini API key"
              autoComplete="off"
              spellCheck={false}
              className="input w-full pr-10 text-sm"
            />
            {(isMasked(keyText) || keyShown) && (
              <button
                type="button"
                onClick={toggleShown}
                disabled={reveal.isPending}
                title={keyShown ? 'Hide API key' : 'Show API key'}
                className="absolute right-2 top-1/2 -translate-y-1/2 rounded p-1 text-slate-400 hover:text-slate-200 disabled:opacity-50"
              >
                {reveal.isPending ? <Spinner size={16} /> : keyShown ? <EyeOff size={16} /> : <Eye size={16} />}
              </button>
            )}
          </div>
          <button
            type="button"
            onClick={() => validate.mutate(keyText)}
            disabled={!canValidate}
            className="btn-primary flex shrink-0 items-center gap-2 rounded-lg px-4 py-2 text-sm disabled:cursor-not-allowed disabled:opacity-50"
          >
            {validate.isPending && <Spinner size={14} />}
            Validate
          </button>
        </div>
        {validate.isSuccess && (
          <p className="mt-2 flex items-center gap-2 text-sm text-green-400">
            <CircleCheck size={16} />
            API key is valid and working
          </p>
        )}
        {validate.isError && (
          <div className="mt-2">
            <ErrorBox>
              {withoutKey(rejectionMessage(validate.error) ?? VALIDATION_FALLBACK, validate.variables)}
            </ErrorBox>
          </div>
        )}
        <p className="mt-2 text-xs text-slate-500">
          Get your API key from{' '}
          <a
            href={API_KEY_PAGE}
            onClick={(e) => {
              // The web view opens no windows of its own: the browser does.
              e.preventDefault();
              openUrl(API_KEY_PAGE).catch((err) => console.error('Failed to open link:', err));
            }}
            className="text-blue-400 hover:underline"
          >
            Google AI Studio
          </a>
        </p>
      </div>

      {keyText !== '' && (
        <div className="flex items-center justify-between gap-3 rounded-lg border border-red-500/20 bg-red-500/5 p-3">
          <div className="min-w-0">
            <div className="text-sm font-medium text-red-400">Remove API Key</div>
            <div className="text-xs text-slate-500">Clear your stored API key</div>
          </div>
          {confirmRemove ? (
            <ConfirmPair
              label="Confirm"
              busy={clear.isPending}
              onCancel={() => setConfirmRemove(false)}
              onConfirm={() =>
                clear.mutate(undefined, {
                  onSuccess: () => {
                    setKeyText('');
                    setKeyShown(false);
                    setConfirmRemove(false);
                  },
                })
              }
            />
          ) : (
            <button
              type="button"
              onClick={() => setConfirmRemove(true)}
              className="shrink-0 rounded-lg border border-red-500/30 px-3 py-1.5 text-xs font-medium text-red-400 hover:bg-red-500/10"
            >
              Remove
            </button>
          )}
        </div>
      )}

      <NoteBox title="About BYOK (Bring Your Own Key)">
        Tessaryn uses the Gemini API for document processing and question answering. Your API key is stored locally on
        your device and is never sent to our servers.
      </NoteBox>
    </div>
  );
}

// --- Sync ----------------------------------------------------------------------

function SyncTab({ pending, setPending }: { pending: string[]; setPending: (f: (p: string[]) => string[]) => void }) {
  const client = useQueryClient();
  const status = useWatcherStatus();
  const toggle = useToggleAutoIngest();
  const remove = useRemoveWatchedFolder();
  const saved = status.data?.watched_folders ?? [];
  const running = status.data?.is_running ?? false;

  async function addFolder() {
    let chosen: string | string[] | null;
    try {
      chosen = await openDialog({ directory: true, multiple: false, title: 'Select folder to sync' });
    } catch (e) {
      console.error('Failed to open folder dialog:', e);
      return;
    }
    if (typeof chosen !== 'string') return;
    const folder = chosen;
    // The status may have been fetched again while the dialog was open.
    const watched = client.getQueryData<WatcherStatus>(queryKeys.watcherStatus)?.watched_folders ?? saved;
    if (watched.includes(folder)) return;
    setPending((p) => (p.includes(folder) ? p : [...p, folder]));
  }

  return (
    <div className="space-y-5">
      <div className="flex items-center justify-between gap-4">
        <div>
          <div className="text-sm font-medium text-slate-200">Auto-Import Files</div>
          <div className="text-xs text-slate-500">Automatically index new files in synced folders</div>
        </div>
        <Switch
          label="Auto-Import Files"
          on={status.data?.auto_ingest_enabled ?? false}
          onToggle={() => toggle.mutate(!(status.data?.auto_ingest_enabled ?? false))}
        />
      </div>

      <div className="flex items-center gap-2 text-sm text-slate-400">
        <span className={`h-2 w-2 rounded-full ${running ? 'bg-green-400' : 'bg-slate-500'}`} />
        {running ? `Syncing ${saved.length} folder(s)` : 'Sync paused'}
      </div>

      <button
        type="button"
        onClick={() => void addFolder()}
        className="btn-secondary flex w-full items-center justify-center gap-2 rounded-lg px-4 py-2 text-sm"
      >
        <Plus size={16} />
        Add Folder
      </button>

      <div>
        <div className="mb-2 text-sm font-medium text-slate-300">Synced Folders</div>
        {saved.length === 0 && pending.length === 0 ? (
          <p className="py-4 text-center text-sm text-slate-500">
            No folders being synced. Add a folder to start auto-indexing.
          </p>
        ) : (
          <ul className="max-h-48 space-y-2 overflow-y-auto">
            {pending.map((f) => (
              <li
                key={`pending:${f}`}
                className="flex items-center gap-2 rounded-lg border border-dashed border-yellow-500/40 bg-yellow-500/5 px-3 py-2"
              >
                <FolderOpen size={16} className="shrink-0 text-yellow-400" />
                <span className="min-w-0 flex-1 truncate text-sm" title={f}>
                  {f}
                </span>
                <span className="flex shrink-0 items-center gap-1 rounded-full bg-yellow-500/20 px-2 py-0.5 text-xs text-yellow-300">
                  <Clock size={12} />
                  Pending
                </span>
                <button
                  type="button"
                  title="Remove folder"
                  onClick={() => setPending((p) => p.filter((x) => x !== f))}
                  className="shrink-0 rounded p-1 text-red-400 hover:bg-red-500/10"
                >
                  <Trash2 size={14} />
                </button>
              </li>
            ))}
            {saved.map((f) => (
              <li key={`saved:${f}`} className="flex items-center gap-2 rounded-lg border border-slate-700 px-3 py-2">
                <FolderOpen size={16} className="shrink-0 text-blue-400" />
                <span className="min-w-0 flex-1 truncate text-sm" title={f}>
                  {f}
                </span>
                <button
                  type="button"
                  title="Remove folder"
                  onClick={() => remove.mutate(f)}
                  className="shrink-0 rounded p-1 text-red-400 hover:bg-red-500/10"
                >
                  <Trash2 size={14} />
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>

      <NoteBox title="How it works">
        When auto-import is enabled, Tessaryn monitors your selected folders for new or modified files and automatically
        adds them to your knowledge base.
      </NoteBox>
    </div>
  );
}

// --- Advanced ------------------------------------------------------------------

const FIELDS: { field: AdvancedField; label: string; hint?: string }[] = [
  { field: 'chunk_size', label: 'Chunk Size (tokens)', hint: 'Recommended: 512 tokens for balanced retrieval' },
  { field: 'chunk_overlap', label: 'Chunk Overlap (tokens)' },
  { field: 'max_context_chunks', label: 'Max Context Chunks' },
  {
    field: 'video_segment_duration',
    label: 'Video Segment Duration (seconds)',
    hint: 'Videos are processed in segments. Recommended: 300 seconds (5 minutes)',
  },
];

function AdvancedTab({ edits, setEdits }: { edits: Edits; setEdits: (f: (e: Edits) => Edits) => void }) {
  const reset = useResetDatabase();
  const [confirmReset, setConfirmReset] = useState(false);

  async function resetDatabase() {
    console.log('handleResetDatabase called, attempting reset...');
    try {
      await reset.mutateAsync();
      console.log('Database reset successful');
      setConfirmReset(false);
    } catch (e) {
      console.error('Failed to reset database:', e);
      window.alert(`Failed to reset database: ${rejectionMessage(e) ?? String(e)}`);
    }
  }

  return (
    <div className="space-y-5">
      {FIELDS.map(({ field, label, hint }) => (
        <div key={field}>
          <label htmlFor={`adv-${field}`} className="mb-2 block text-sm font-medium text-slate-300">
            {label}
          </label>
          <input
            id={`adv-${field}`}
            type="number"
            value={advancedShown(edits[field], field)}
            onChange={(e) => {
              const v = advancedFromText(e.target.value, field);
              setEdits((prev) => ({ ...prev, [field]: v }));
            }}
            className="input w-full text-sm [color-scheme:dark]"
          />
          {hint && <p className="mt-1 text-xs text-slate-500">{hint}</p>}
        </div>
      ))}

      <div className="pt-2">
        <h3 className="mb-3 text-sm font-semibold text-red-400">Danger Zone</h3>
        <div className="flex items-center justify-between gap-3 rounded-lg border border-red-500/30 bg-red-500/10 p-3">
          <div className="min-w-0">
            <div className="text-sm font-medium text-slate-200">Reset Database</div>
            <div className="text-xs text-slate-400">Delete all documents, chunks, and conversations</div>
          </div>
          {confirmReset ? (
            <ConfirmPair
              label="Confirm Reset"
              busy={reset.isPending}
              onCancel={() => setConfirmReset(false)}
              onConfirm={() => void resetDatabase()}
            />
          ) : (
            <button
              type="button"
              onClick={() => setConfirmReset(true)}
              className="shrink-0 rounded-lg bg-red-600 px-3 py-1.5 text-xs font-medium text-white hover:bg-red-500"
            >
              Reset Database
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
