// Commands reject with their error text, a plain string; only the bridge's
// own failures (no bridge in the page) are Error objects. Never read
// `.message` of a rejection without one of these.

// The message of a rejection that is an Error object, else undefined: the
// chat and the source panel show their own fallback text for command errors.
export function errorObjectMessage(rejection: unknown): string | undefined {
  return rejection instanceof Error ? rejection.message : undefined;
}

// The text a rejection carries, a command's error text or an Error's message;
// undefined when it carries none.
export function rejectionMessage(rejection: unknown): string | undefined {
  if (typeof rejection === 'string') return rejection;
  if (rejection instanceof Error) return rejection.message;
  return undefined;
}
