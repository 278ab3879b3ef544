// A paragraph cited from a PDF page, and unrelated lines that share none of
// its words longer than four letters.
export const CITED = [
  'Glacier retreat across the northern valleys',
  'accelerated sharply during the last decade,',
  'according to repeated satellite measurements',
  'collected by the survey team every summer.',
  'Meltwater channels widened and several',
  'proglacial lakes doubled their surface area,',
  'while the debris cover on lower tongues',
  'thickened enough to slow ablation locally.',
  'Field stations recorded warmer nights,',
  'longer thaw seasons and earlier runoff peaks,',
  'which together explain most of the observed',
  'volume loss between the two inventories.',
  'Ground penetrating radar confirmed thinning',
  'of the accumulation zone near the divide,',
  'suggesting that recovery within the coming',
  'century is unlikely under current forcing.',
  'The authors recommend continuous monitoring',
  'of the largest outlet glaciers in the range.',
];

export const BEFORE = [
  'Preface',
  'Kitchen notes for a small bakery',
  'Mix two cups of flour with a pinch of salt',
  'Knead the dough for ten minutes by hand',
  'Let it rest in a bowl for an hour',
  'Shape small loaves and bake them hot',
  'Serve warm with butter and jam',
  'Keep bread in a cloth bag',
  'Sourdough needs a starter fed daily',
  'Rye flour gives a darker crumb',
];

export const AFTER = [
  'Acknowledgements',
  'We thank the cooks of the bakery',
  'Photos by a friend',
  'Printed on recycled paper',
  'Second edition',
  'All rights kept',
  'Index of recipes',
  'Bread, rye, 12',
  'Buns, sweet, 14',
  'Cakes, 20',
];
