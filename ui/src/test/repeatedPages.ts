// Two pages of a function reference whose sibling calls share most of their
// description word for word: the text layer's lines, where a word
// hyphenated at a line's end stays in two spans.
const PARAMETERS = [
  'handle: the open vault to read from.',
  'key: the name of the entry inside the vault that you want to read.',
  "buffer: memory that receives the entry's bytes, already allocated by the caller.",
  'size: the number of bytes of buffer on the way in, of the entry on the way out.',
];

const ENTRY_KINDS = [
  'this returns NOT_FOUND, the entry was not present when the vault was sealed.',
  'Entries of a list are named "#1", "#2" and so on, in the order of the list.',
  'Note that an entry may hold zero bytes. In this case the call succeeds',
  'and size is set to zero.',
  'NUMBER: eight bytes of the number, lowest first.',
  'FLAG: the text "YES" or "NO", and size',
  'is 4 or 3.',
  'TEXT: the text itself, and size counts its',
  'bytes.',
];

export const READ_PAGE = [
  'Chapter 2: Calls',
  '9',
  'Returns: OK when the entry was written, NOT_FOUND when the key names',
  'no entry, and BAD_FORMAT when the text cannot be read.',
  'vault get entry',
  'int vault_get_entry (vault handle, const char * key,',
  'void * buffer, int * size)',
  '[Function]',
  ...PARAMETERS,
  'Reads the bytes of one entry of the vault. When the entry is optional and',
  ...ENTRY_KINDS,
  'LIST: the count of its entries, and size is',
  'the number of bytes of that count.',
  'CHOICE: when the key names a choice, the buffer names the alternative se-',
  'lected.',
  'ANY: when the key names any type, the buffer holds the sealed form of',
  'the value actually stored.',
];

export const TYPED_PAGE = [
  'Chapter 2: Calls',
  '10',
  'Returns: OK when the entry was read, NOT_FOUND when the key names no entry,',
  'EMPTY when the entry holds no value, and TOO_SMALL when the buffer is',
  'not big enough for the entry, and then size holds the bytes needed.',
  'vault get typed entry',
  'int vault_get_typed_entry (vault handle, const char *',
  'key, void * buffer, int * size, unsigned int * kind)',
  '[Function]',
  ...PARAMETERS,
  'kind: the kind of the entry read.',
  'Reads the kind and bytes of one entry of the vault. When the entry is optional and',
  ...ENTRY_KINDS,
];

// The lines of a page as the extraction stores them: joined by line feeds,
// a hyphenated word made whole again.
const extracted = (lines: string[]) => lines.join('\n').replace(/-\n/g, '');

// A chunk the cutter starts inside a word near the foot of the read page
// and ends after the typed page's NUMBER line: most of it stands on the
// typed page, its first lines (from "ber of bytes") on the read page.
export const TYPED_CHUNK_HEAD = 5;
export const TYPED_CHUNK_ON_TYPED_PAGE = 20;
const readFoot = extracted(READ_PAGE.slice(-TYPED_CHUNK_HEAD));
export const TYPED_CHUNK = `${readFoot.slice(readFoot.indexOf('ber of'))}\n${extracted(TYPED_PAGE.slice(0, TYPED_CHUNK_ON_TYPED_PAGE))}`;

// A chunk from the read page's description down to the typed page's first
// lines, cited on the read page.
export const READ_CHUNK_TAIL = 5;
export const READ_CHUNK = `${extracted(READ_PAGE.slice(8))}\n${extracted(TYPED_PAGE.slice(0, READ_CHUNK_TAIL))}`;
