// Every unit test gets the stand-in PDF renderer: the real one does not load
// on this Node ("Iterator is not defined"), and any view may reach it through
// the source panel. Waits get a generous deadline: a loaded machine is slow,
// not wrong.
import { configure } from '@testing-library/dom';
import { vi } from 'vitest';

vi.mock('react-pdf', () => import('./fakeReactPdf'));

configure({ asyncUtilTimeout: 5_000 });
