// The settings window: four tabs over one settings record, saved together by
// Save Changes (the key, the Advanced numbers and the pending folders).
import { useState, type ReactNode } from 'react';
import { Camera, Key, RefreshCw, SlidersHorizontal } from 'lucide-react';
import { rejectionMessage } from '../lib/errors';
import { useSettings } from '../lib/queries';
import { buildNewSettings, withoutKey } from '../lib/settingsForm';
import { useAddWatchedFolder, useUpdateSettings } from '../lib/settingsQueries';
import type { Settings } from '../lib/types';
import { CaptureSettingsPanel } from './CaptureSettingsPanel';
import { Spinner } from './icons';
import { ErrorBox, ModalFrame } from './modalParts';
import { AdvancedTab, type AdvancedEdits } from './SettingsAdvancedTab';
import { ApiTab } from './SettingsApiTab';
import { SyncTab } from './SettingsSyncTab';

type Tab = 'api' | 'watch' | 'capture' | 'advanced';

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
  const [edits, setEdits] = useState<AdvancedEdits>({});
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
      {/* A scrolling row would give up its height to the content in the
          window's column; the content scrolls instead. */}
      <div role="tablist" className="flex shrink-0 overflow-x-auto border-b border-slate-700 px-2">
        {tabs.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={tab === t.id}
            onClick={() => setTab(t.id)}
            className={`flex shrink-0 items-center gap-2 whitespace-nowrap border-b-2 px-4 py-3 text-sm font-medium transition-colors ${
              tab === t.id ? 'border-cyan-400 text-blue-400' : 'border-transparent text-slate-400 hover:text-slate-200'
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
