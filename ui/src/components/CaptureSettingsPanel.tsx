import { useState, type ReactNode } from 'react';
import { AppWindow, Camera, Clock, Monitor, Pause, Play, Plus, RefreshCw, Shield, Trash2, X } from 'lucide-react';
import { rejectionMessage } from '../lib/errors';
import { useSettings } from '../lib/queries';
import {
  useCaptureNow,
  useCaptureStatus,
  useCleanupCaptures,
  usePauseCapture,
  useResumeCapture,
  useRunningApps,
  useSaveCaptureSettings,
} from '../lib/settingsQueries';
import type { CaptureSettingsInput, Settings, WindowInfo } from '../lib/types';
import { ChoiceSelect, ErrorBox, NoteBox, Switch } from './modalParts';
import { Spinner } from './icons';

export const INTERVAL_CHOICES: [number, string][] = [
  [30, '30 seconds'],
  [60, '1 minute'],
  [120, '2 minutes'],
  [180, '3 minutes'],
  [300, '5 minutes'],
];

export const RETENTION_CHOICES: [number, string][] = [
  [1, '1 day'],
  [3, '3 days'],
  [7, '1 week'],
  [14, '2 weeks'],
  [30, '1 month'],
];

const FILTER_MODES: [string, string][] = [
  ['none', 'No filter (capture all apps)'],
  ['whitelist', 'Whitelist (only capture listed apps)'],
  ['blacklist', 'Blacklist (skip listed apps)'],
];

const INITIAL: CaptureSettingsInput = {
  enabled: false,
  interval_secs: 60,
  mode: 'active_window',
  filter_mode: 'none',
  app_list: [],
  retention_days: 7,
  hotkey: 'Ctrl+Shift+S',
};

function fromSettings(s: Settings): CaptureSettingsInput {
  return {
    enabled: s.screen_capture_enabled,
    interval_secs: s.capture_interval_secs,
    mode: s.capture_mode,
    filter_mode: s.capture_app_filter,
    app_list: s.capture_app_list,
    retention_days: s.capture_retention_days,
    hotkey: s.capture_hotkey,
  };
}

// A stored value that is none of the choices stays held; the drop-down then
// shows the first choice.
function shownChoice(value: number, choices: [number, string][]): number {
  return choices.some(([v]) => v === value) ? value : choices[0][0];
}

function failureText(e: unknown): string {
  return rejectionMessage(e) ?? String(e);
}

function Label({ icon, children }: { icon?: ReactNode; children: ReactNode }) {
  return (
    <div className="mb-2 flex items-center gap-2 text-sm font-medium text-slate-300">
      {icon}
      {children}
    </div>
  );
}

export function CaptureSettingsPanel() {
  const settings = useSettings();
  const status = useCaptureStatus();
  const apps = useRunningApps();
  const captureNow = useCaptureNow();
  const pause = usePauseCapture();
  const resume = useResumeCapture();
  const saveSettings = useSaveCaptureSettings();
  const clean = useCleanupCaptures();

  const [form, setForm] = useState<CaptureSettingsInput>(INITIAL);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [captureError, setCaptureError] = useState<string | null>(null);

  // Every new settings record replaces the seven loaded values.
  const [applied, setApplied] = useState<Settings | undefined>(undefined);
  if (settings.data && settings.data !== applied) {
    setApplied(settings.data);
    setForm(fromSettings(settings.data));
  }

  const set = <K extends keyof CaptureSettingsInput>(k: K, v: CaptureSettingsInput[K]) =>
    setForm((f) => ({ ...f, [k]: v }));

  const s = status.data;
  const running = s?.scheduler_running ?? false;
  const paused = s?.paused ?? false;

  // The switch saves what the form shows, as Save Settings does: starting
  // capture alone put the stored choices in force and the reload then wiped
  // the ones on screen (a filter chosen and not yet saved, say).
  function togglePeriodic() {
    save({ ...form, enabled: !form.enabled });
  }

  function takeCapture() {
    setCaptureError(null);
    captureNow.mutate(undefined, { onError: (e) => setCaptureError(failureText(e)) });
  }

  function openPicker() {
    void apps.refetch();
    setPickerOpen(true);
  }

  function save(values: CaptureSettingsInput = form) {
    setSaveError(null);
    saveSettings.mutate(values, {
      onSuccess: () => set('enabled', values.enabled),
      onError: (e) => setSaveError(failureText(e)),
    });
  }

  let statusLine = `${s?.capture_count ?? 0} captures this session`;
  if (s?.last_capture) statusLine += ` - Last: ${new Date(s.last_capture).toLocaleTimeString()}`;

  return (
    <div className="space-y-5">
      <div className="flex items-center justify-between gap-3 rounded-xl border border-slate-700 bg-slate-800/60 p-4">
        <div className="flex min-w-0 items-center gap-3">
          <span
            className={`h-3 w-3 shrink-0 rounded-full ${
              running ? (paused ? 'bg-yellow-400' : 'animate-pulse bg-green-400') : 'bg-slate-500'
            }`}
          />
          <div className="min-w-0">
            <div className="text-sm font-medium text-slate-200">
              {running ? (paused ? 'Paused' : 'Capturing') : 'Stopped'}
            </div>
            <div className="truncate text-xs text-slate-500">{statusLine}</div>
          </div>
        </div>
        <div className="flex shrink-0 items-center gap-2">
          {running && (
            <button
              type="button"
              title={paused ? 'Resume' : 'Pause'}
              onClick={() => (paused ? resume.mutate() : pause.mutate())}
              className="btn-secondary rounded-lg p-2"
            >
              {paused ? <Play size={16} /> : <Pause size={16} />}
            </button>
          )}
          <button
            type="button"
            onClick={takeCapture}
            disabled={captureNow.isPending}
            className="btn-primary flex items-center gap-2 rounded-lg px-3 py-2 text-sm disabled:opacity-60"
          >
            {captureNow.isPending ? <Spinner size={14} /> : <Camera size={16} />}
            Capture Now
          </button>
        </div>
      </div>
      {captureError !== null && <ErrorBox>{captureError}</ErrorBox>}

      <div className="flex items-center justify-between gap-4">
        <div>
          <div className="text-sm font-medium text-slate-200">Periodic Screen Capture</div>
          <div className="text-xs text-slate-500">Automatically capture screenshots at regular intervals</div>
        </div>
        <Switch
          label="Periodic Screen Capture"
          on={form.enabled}
          disabled={saveSettings.isPending}
          onToggle={togglePeriodic}
        />
      </div>

      <div>
        <Label>Capture Mode</Label>
        <div className="grid grid-cols-2 gap-3">
          {(
            [
              ['active_window', 'Active Window', 'Current focused window only', <AppWindow key="i" size={20} />],
              ['full_screen', 'Full Screen', 'Entire primary display', <Monitor key="i" size={20} />],
            ] as const
          ).map(([value, title, line, icon]) => (
            <button
              key={value}
              type="button"
              aria-pressed={form.mode === value}
              onClick={() => set('mode', value)}
              className={`flex flex-col items-start gap-1 rounded-lg border p-3 text-left transition-colors ${
                form.mode === value
                  ? 'border-cyan-500 bg-blue-600/10 text-blue-400'
                  : 'border-slate-700 text-slate-400 hover:border-slate-600'
              }`}
            >
              {icon}
              <span className="text-sm font-medium text-slate-200">{title}</span>
              <span className="text-xs text-slate-500">{line}</span>
            </button>
          ))}
        </div>
      </div>

      <div>
        <Label icon={<Clock size={14} />}>
          <label htmlFor="capture-interval">Capture Interval</label>
        </Label>
        <ChoiceSelect
          id="capture-interval"
          value={shownChoice(form.interval_secs, INTERVAL_CHOICES)}
          choices={INTERVAL_CHOICES}
          onChange={(v) => set('interval_secs', v)}
        />
      </div>

      <div>
        <Label icon={<Shield size={14} />}>
          <label htmlFor="capture-filter">Application Filter</label>
        </Label>
        <ChoiceSelect
          id="capture-filter"
          value={form.filter_mode}
          choices={FILTER_MODES}
          onChange={(v) => set('filter_mode', v)}
        />
        {form.filter_mode !== 'none' && (
          <div className="mt-3">
            <div className="mb-2 flex items-center justify-between">
              <span className="text-xs text-slate-400">
                {form.filter_mode === 'whitelist' ? 'Only capture:' : 'Skip:'}
              </span>
              <button
                type="button"
                onClick={openPicker}
                className="flex items-center gap-1 text-xs font-medium text-blue-400 hover:underline"
              >
                <Plus size={14} />
                Add App
              </button>
            </div>
            {form.app_list.length === 0 ? (
              <p className="text-xs text-slate-500">
                No apps in {form.filter_mode}. Click &quot;Add App&quot; to add one.
              </p>
            ) : (
              <ul className="max-h-32 space-y-1 overflow-y-auto">
                {form.app_list.map((name) => (
                  <li key={name} className="flex items-center gap-2 rounded-md bg-slate-800/60 px-2 py-1">
                    <span className="min-w-0 flex-1 truncate text-sm">{name}</span>
                    <button
                      type="button"
                      aria-label={`Remove ${name}`}
                      onClick={() =>
                        set(
                          'app_list',
                          form.app_list.filter((n) => n !== name),
                        )
                      }
                      className="shrink-0 rounded p-1 text-red-400 hover:bg-red-500/10"
                    >
                      <Trash2 size={12} />
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        )}
      </div>

      <div>
        <Label>
          <label htmlFor="capture-retention">Screenshot Retention</label>
        </Label>
        <div className="flex gap-2">
          <ChoiceSelect
            id="capture-retention"
            value={shownChoice(form.retention_days, RETENTION_CHOICES)}
            choices={RETENTION_CHOICES}
            onChange={(v) => set('retention_days', v)}
            className="min-w-0 flex-1"
          />
          <button
            type="button"
            title="Clean up old captures now"
            onClick={() => clean.mutate()}
            disabled={clean.isPending}
            className="btn-secondary flex shrink-0 items-center gap-2 rounded-lg px-3 py-2 text-sm disabled:opacity-60"
          >
            {clean.isPending ? <Spinner size={14} /> : <RefreshCw size={14} />}
            Clean Now
          </button>
        </div>
        <p className="mt-1 text-xs text-slate-500">Screenshots older than this will be automatically deleted</p>
      </div>

      <div>
        <Label>
          <label htmlFor="capture-hotkey">Quick Capture Hotkey</label>
        </Label>
        <input
          id="capture-hotkey"
          type="text"
          value={form.hotkey}
          onChange={(e) => set('hotkey', e.target.value)}
          placeholder="e.g., Ctrl+Shift+S"
          className="input w-full text-sm"
        />
        <p className="mt-1 text-xs text-slate-500">Press this key combination to capture instantly from anywhere</p>
      </div>

      <NoteBox title="Privacy Protection" icon={<Shield size={16} className="text-blue-400" />}>
        Windows with sensitive content (passwords, banking, etc.) are automatically skipped. All screenshots are stored
        only on your device, and each one is sent to the Gemini API to read its text.
      </NoteBox>

      {saveError !== null && <ErrorBox>{saveError}</ErrorBox>}
      <div className="flex justify-end">
        <button
          type="button"
          onClick={() => save()}
          disabled={saveSettings.isPending}
          className="btn-primary flex items-center gap-2 rounded-lg px-4 py-2 text-sm disabled:opacity-60"
        >
          {saveSettings.isPending && <Spinner size={14} />}
          Save Settings
        </button>
      </div>

      {pickerOpen && (
        <RunningAppsPicker
          apps={apps.data ?? []}
          taken={form.app_list}
          onPick={(name) => {
            if (!form.app_list.includes(name)) set('app_list', [...form.app_list, name]);
            setPickerOpen(false);
          }}
          onClose={() => setPickerOpen(false)}
        />
      )}
    </div>
  );
}

export function RunningAppsPicker({
  apps,
  taken,
  onPick,
  onClose,
}: {
  apps: WindowInfo[];
  taken: string[];
  onPick: (processName: string) => void;
  onClose: () => void;
}) {
  return (
    <div className="fixed inset-0 z-[60] flex items-center justify-center bg-black/50">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="running-apps-title"
        className="glass-elevated modal-surface flex max-h-96 w-96 shadow-2xl flex-col overflow-hidden rounded-xl text-slate-200"
      >
        <div className="flex items-center justify-between border-b border-slate-700 px-4 py-3">
          <h3 id="running-apps-title" className="text-sm font-semibold">
            Running Applications
          </h3>
          <button
            type="button"
            onClick={onClose}
            aria-label="Close running applications"
            className="rounded p-1 text-slate-400 hover:bg-slate-700 hover:text-white"
          >
            <X size={16} />
          </button>
        </div>
        <div className="max-h-72 overflow-y-auto p-2">
          {apps.map((a) => {
            const used = taken.includes(a.process_name);
            return (
              <button
                key={a.process_name}
                type="button"
                disabled={used}
                onClick={() => onPick(a.process_name)}
                className={`block w-full rounded-lg px-3 py-2 text-left hover:bg-slate-700 ${used ? 'opacity-50' : ''}`}
              >
                <div className="text-sm font-semibold">{a.process_name}</div>
                <div className="truncate text-xs text-slate-500">{a.window_title}</div>
              </button>
            );
          })}
        </div>
      </div>
    </div>
  );
}
