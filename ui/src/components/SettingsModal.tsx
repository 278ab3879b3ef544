export interface SettingsModalProps {
  onClose: () => void;
}

// Placeholder until the settings window lands.
export function SettingsModal({ onClose }: SettingsModalProps) {
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 backdrop-blur-sm">
      <div className="glass-elevated rounded-2xl p-6 text-slate-200">
        <h2 className="mb-4 text-lg font-semibold">Settings</h2>
        <button type="button" className="btn-secondary rounded-lg px-4 py-2" onClick={onClose}>
          Cancel
        </button>
      </div>
    </div>
  );
}
