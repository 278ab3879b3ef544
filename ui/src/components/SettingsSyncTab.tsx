// The settings window's Sync tab: auto-import and the synced folders. New
// folders stay pending until Save Changes adds them.
import { AlertTriangle, Clock, FolderOpen, Plus, Trash2 } from 'lucide-react';
import { useQueryClient } from '@tanstack/react-query';
import { queryKeys } from '../lib/api';
import { openDialog } from '../lib/bridge';
import { useRemoveWatchedFolder, useToggleAutoIngest, useWatcherStatus } from '../lib/settingsQueries';
import type { WatcherStatus } from '../lib/types';
import { NoteBox, Switch } from './modalParts';

export function SyncTab({
  pending,
  setPending,
}: {
  pending: string[];
  setPending: (f: (p: string[]) => string[]) => void;
}) {
  const client = useQueryClient();
  const status = useWatcherStatus();
  const toggle = useToggleAutoIngest();
  const remove = useRemoveWatchedFolder();
  const saved = status.data?.watched_folders ?? [];
  const running = status.data?.is_running ?? false;
  // Why a synced folder is not (or only partly) watched, e.g. a kernel limit.
  const problems = new Map((status.data?.unwatched ?? []).map((u) => [u.folder, u.error]));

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
            {saved.map((f) => {
              const problem = problems.get(f);
              return (
                <li key={`saved:${f}`} className="rounded-lg border border-slate-700 px-3 py-2">
                  <div className="flex items-center gap-2">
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
                  </div>
                  {problem && (
                    <p className="mt-1 flex items-start gap-1 text-xs break-words text-amber-300">
                      <AlertTriangle size={12} className="mt-0.5 shrink-0" />
                      {problem}
                    </p>
                  )}
                </li>
              );
            })}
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
