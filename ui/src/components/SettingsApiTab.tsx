// The settings window's API tab: the key, its check, showing and removing it.
import { CircleCheck, Eye, EyeOff } from 'lucide-react';
import { useState } from 'react';
import { openUrl } from '../lib/bridge';
import { rejectionMessage } from '../lib/errors';
import { API_KEY_PAGE, isMasked, withoutKey } from '../lib/settingsForm';
import { useClearApiKey, useRevealApiKey, useValidateApiKey } from '../lib/settingsQueries';
import { Spinner } from './icons';
import { ConfirmPair, ErrorBox, NoteBox } from './modalParts';

const VALIDATION_FALLBACK = 'API key validation failed. Please check your key and try again.';

export function ApiTab({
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
