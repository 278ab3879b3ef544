import type { Document, IngestionProgress } from '../lib/types';

export type LibraryMode = 'all' | 'selected';

export interface SidebarProps {
  onSettingsClick: () => void;
  onHelpClick: () => void;
  ingestionProgress: IngestionProgress[];
  onDocumentClick: (doc: Document) => void;
  highlightedDocIds?: string[];
  currentConversationId: string | null;
  onConversationSelect: (id: string | null) => void;
  onNewConversation: () => void;
  selectedDocumentIds: string[];
  onDocumentSelectionChange: (ids: string[]) => void;
  libraryMode: LibraryMode;
  onLibraryModeChange: (mode: LibraryMode) => void;
}

export function Sidebar({ onSettingsClick, onHelpClick }: SidebarProps) {
  return (
    <aside className="glass-elevated relative z-10 flex w-72 flex-col border-r border-slate-700">
      <div className="flex-1" />
      <button type="button" className="p-3 text-left text-slate-400 hover:bg-slate-700" onClick={onHelpClick}>
        Help
      </button>
      <button type="button" className="p-3 text-left text-slate-400 hover:bg-slate-700" onClick={onSettingsClick}>
        Settings
      </button>
    </aside>
  );
}
