// Display helpers shared by several views.

// Seconds as m:ss: whole minutes (never wrapped into hours), then the
// remaining whole seconds in two digits. 125 -> "2:05", 3725 -> "62:05".
export function format_media_time(seconds: number): string {
  const total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const minutes = Math.floor(total / 60);
  const rest = total % 60;
  return `${minutes}:${rest.toString().padStart(2, '0')}`;
}

// Bytes as B, KB, MB or GB with one decimal (1536 -> "1.5 KB").
export function format_file_size(bytes: number): string {
  const k = 1024;
  if (bytes < k) return `${bytes} B`;
  if (bytes < k * k) return `${(bytes / k).toFixed(1)} KB`;
  if (bytes < k * k * k) return `${(bytes / (k * k)).toFixed(1)} MB`;
  return `${(bytes / (k * k * k)).toFixed(1)} GB`;
}

// A conversation's name in the list: "New chat" without a title, else at
// most 30 characters and "..." after a longer one.
export function conversationDisplayTitle(title: string | null | undefined): string {
  if (!title) return 'New chat';
  const chars = Array.from(title);
  return chars.length > 30 ? `${chars.slice(0, 30).join('')}...` : title;
}

// The part of a path after its last "/" or "\".
export function fileName(path: string): string {
  const at = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return at < 0 ? path : path.slice(at + 1);
}
