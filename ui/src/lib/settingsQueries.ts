// Queries and mutations of the settings window and its capture panel. A
// change is followed by invalidating the keys it affects.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { commands, queryKeys } from './api';
import { useCommandMutation } from './queries';
import { withoutKey } from './settingsForm';
import type { CaptureSettingsInput, Settings } from './types';

export const WATCHER_REFRESH_MS = 5_000;
export const CAPTURE_STATUS_REFRESH_MS = 5_000;
export const RUNNING_APPS_FRESH_MS = 10_000;

const SETTINGS = [queryKeys.settings] as const;
const WATCHER = [queryKeys.watcherStatus, queryKeys.settings] as const;

export function useWatcherStatus() {
  return useQuery({
    queryKey: queryKeys.watcherStatus,
    queryFn: commands.getWatcherStatus,
    refetchInterval: WATCHER_REFRESH_MS,
  });
}

export function useUpdateSettings() {
  return useCommandMutation((s: Settings) => commands.updateSettings(s), SETTINGS, { holdsKey: true });
}

// The console line leaves out the key under test wherever the error text
// repeats it.
export function useValidateApiKey() {
  const client = useQueryClient();
  return useMutation<boolean, unknown, string>({
    mutationFn: (key) => commands.validateApiKey(key),
    onSuccess: () => void client.invalidateQueries({ queryKey: queryKeys.settings }),
    onError: (error, key) =>
      console.error('API key validation failed:', typeof error === 'string' ? withoutKey(error, key) : error),
    gcTime: 0,
  });
}

export function useRevealApiKey() {
  return useCommandMutation((_: void) => commands.getApiKeyUnmasked(), [], {
    failureText: 'Failed to get API key:',
    holdsKey: true,
  });
}

export function useClearApiKey() {
  return useCommandMutation((_: void) => commands.clearApiKey(), SETTINGS, {
    failureText: 'Failed to remove API key:',
  });
}

export function useAddWatchedFolder() {
  return useCommandMutation((path: string) => commands.addWatchedFolder(path), WATCHER);
}

export function useRemoveWatchedFolder() {
  return useCommandMutation((path: string) => commands.removeWatchedFolder(path), WATCHER);
}

export function useToggleAutoIngest() {
  return useCommandMutation((enabled: boolean) => commands.toggleAutoIngest(enabled), WATCHER);
}

// --- capture panel -----------------------------------------------------------

const CAPTURE = [queryKeys.captureStatus, queryKeys.settings] as const;

export function useCaptureStatus() {
  return useQuery({
    queryKey: queryKeys.captureStatus,
    queryFn: commands.getCaptureStatus,
    refetchInterval: CAPTURE_STATUS_REFRESH_MS,
  });
}

export function useRunningApps() {
  return useQuery({
    queryKey: queryKeys.runningApps,
    queryFn: commands.getRunningApplications,
    staleTime: RUNNING_APPS_FRESH_MS,
  });
}

export function useCaptureNow() {
  return useCommandMutation((_: void) => commands.captureNow(), [queryKeys.captureStatus, queryKeys.documents], {
    failureText: 'Capture failed:',
  });
}

export function usePauseCapture() {
  return useCommandMutation((_: void) => commands.pauseScreenCapture(), [queryKeys.captureStatus]);
}

export function useResumeCapture() {
  return useCommandMutation((_: void) => commands.resumeScreenCapture(), [queryKeys.captureStatus]);
}

export function useSaveCaptureSettings() {
  return useCommandMutation((s: CaptureSettingsInput) => commands.updateCaptureSettings(s), CAPTURE);
}

export function useCleanupCaptures() {
  return useCommandMutation((_: void) => commands.cleanupOldCaptures(), [queryKeys.documents]);
}
