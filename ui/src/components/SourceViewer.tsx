import type { SourceRef } from '../lib/types';

export interface SourceViewerProps {
  source: SourceRef;
  onClose: () => void;
}

// Placeholder until the source viewer lands.
export function SourceViewer({ source, onClose }: SourceViewerProps) {
  return (
    <div className="flex h-full flex-col p-4 text-sm text-slate-300">
      <div className="flex items-center justify-between">
        <span className="truncate font-medium">{source.document_title}</span>
        <button type="button" className="btn-ghost rounded px-2" onClick={onClose} title="Close">
          ×
        </button>
      </div>
    </div>
  );
}
