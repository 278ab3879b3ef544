// The settings window's Advanced tab: the chunking numbers (saved with Save
// Changes) and resetting the database.
import { useState } from 'react';
import { rejectionMessage } from '../lib/errors';
import { useResetDatabase } from '../lib/queries';
import { advancedFromText, advancedShown, type AdvancedField } from '../lib/settingsForm';
import type { Settings } from '../lib/types';
import { ConfirmPair } from './modalParts';

export type AdvancedEdits = Partial<Pick<Settings, AdvancedField>>;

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

export function AdvancedTab({
  edits,
  setEdits,
}: {
  edits: AdvancedEdits;
  setEdits: (f: (e: AdvancedEdits) => AdvancedEdits) => void;
}) {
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
