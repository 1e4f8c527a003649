// The stand-in's built-in data: two schools' spaces with classes, exams, students and
// question banks. Dates sit around the day the hall is built, so some exams are open,
// one is upcoming and some have ended. Media URLs are written as "${MEDIA}/name" and
// become the stand-in's own /media URLs when the hall is loaded (see resolveMedia).

const MEDIA = '${MEDIA}';

function dayAt(now, days, hour) {
  const d = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate() + days, hour));
  return d.toISOString();
}

function opt(label, correct = false, image) {
  const o = { label };
  if (correct) o.correct = true;
  if (image) o.image = image;
  return o;
}

// Objective question with the right answer first in `choices`, placed at `at`.
function objective(id, question, choices, at, mark = 2, extra = {}) {
  const options = choices.slice(1).map((c) => opt(c));
  options.splice(at, 0, opt(choices[0], true));
  return { id, question, type: 'objective', mark, options, ...extra };
}

function trueFalse(id, question, truth, mark = 1, extra = {}) {
  return { id, question, type: 'true_or_false', mark, options: [opt('True', truth), opt('False', !truth)], ...extra };
}

function sums(prefix, pairs, mark) {
  return pairs.map(([a, b, op], i) => {
    const value = op === '×' ? a * b : op === '−' ? a - b : a + b;
    return objective(
      `${prefix}-${String(i + 1).padStart(2, '0')}`,
      `What is ${a} ${op} ${b}?`,
      [String(value), String(value + 1), String(value - 2), String(value + 10)],
      i % 4,
      mark,
    );
  });
}

const FIRST = [
  'Adaeze', 'Bola', 'Chinedu', 'Damilola', 'Efe', 'Fatima', 'Gbenga', 'Halima', 'Ifeoma', 'Jide',
  'Kemi', 'Lanre', 'Musa', 'Ngozi', 'Obinna', 'Precious', 'Quadri', 'Ronke', 'Segun', 'Temi',
  'Uche', 'Victoria', 'Wale', 'Xavier', 'Yetunde', 'Zainab', 'Ahmed', 'Blessing', 'Chioma', 'David',
  'Esther', 'Femi', 'Grace', 'Hassan', 'Ibrahim', 'Joy', 'Kelechi', 'Lola', 'Mariam', 'Nnamdi',
  'Olu', 'Peace',
];
const LAST = [
  'Okafor', 'Adeyemi', 'Bello', 'Eze', 'Ogunleye', 'Abubakar', 'Nwosu', 'Lawal', 'Okonkwo', 'Balogun',
  'Ibekwe', 'Yusuf', 'Akande', 'Obi', 'Danjuma',
];

function students(spaceId, classIds, perClass, startAt) {
  const list = [];
  let n = startAt;
  for (const classId of classIds) {
    for (let k = 0; k < perClass; k += 1, n += 1) {
      const firstName = FIRST[n % FIRST.length];
      const lastName = LAST[(n * 7) % LAST.length];
      const username = `${firstName}.${lastName}${n}`.toLowerCase();
      const s = { id: `stu-${String(n + 1).padStart(3, '0')}`, spaceId, username, firstName, lastName, classId, isPublic: false };
      // Younger pupils often have no e-mail of their own.
      if (n % 3 !== 0) s.email = `${username}@pupils.school.test`;
      // The cloud has two members for a picture; older records use the second.
      if (n % 5 === 1) s.profileImageUrl = `${MEDIA}/avatar-${(n % 4) + 1}.png`;
      else if (n % 5 === 3) s.profilePicture = `${MEDIA}/avatar-${(n % 4) + 1}.png`;
      list.push(s);
    }
  }
  return list;
}

function bank(prefix, items) {
  return items.map((q, i) => ({ ...q, id: `${prefix}-${String(i + 1).padStart(3, '0')}` }));
}

const EXAM_DEFAULTS = {
  totalTheoryMark: 0,
  hasPin: false,
  enabled: true,
  isOffline: true,
  showScoreOnSubmission: false,
  showCorrections: false,
  scoreNotification: false,
  strictMode: false,
  maxWarningCount: 3,
  showCalculator: false,
  shuffleCBTQuestions: false,
  assets: { examTemplates: ['classic'] },
  sections: [],
};

function exam(fields) {
  const e = { ...EXAM_DEFAULTS, ...fields };
  if (e.totalMark === undefined) e.totalMark = e.questions.reduce((sum, q) => sum + (q.mark ?? 0), 0);
  return e;
}

export function builtinHall(now = new Date()) {
  const day = (days, hour = 8) => dayAt(now, days, hour);
  const updated = day(-6, 14);

  const accounts = [
    {
      id: 'usr-admin', email: 'admin@school.test', username: 'amara.okoye', password: 'correct horse',
      firstName: 'Amara', lastName: 'Okoye', isVerified: true,
      spaceIds: ['sp-greenfield', 'sp-hillcrest'], defaultSpace: 'sp-greenfield',
    },
    {
      id: 'usr-pending', email: 'new.teacher@school.test', username: 'new.teacher', password: 'battery staple',
      firstName: 'Tunde', lastName: 'Ajayi', isVerified: false, spaceIds: [], defaultSpace: null,
    },
  ];

  const spaces = [
    {
      id: 'sp-greenfield', name: 'Greenfield Academy', alias: 'greenfield', logo: `${MEDIA}/greenfield-logo.png`,
      currentSpaceSessionId: 'ses-2025-2026', currentSpaceTermId: 'term-2',
    },
    { id: 'sp-hillcrest', name: 'Hillcrest Community School' },
  ];

  const classGroups = [
    { id: 'cg-jss1', spaceId: 'sp-greenfield', name: 'JSS 1', classes: [{ id: 'cls-jss1-a', name: 'A' }, { id: 'cls-jss1-b', name: 'B' }] },
    { id: 'cg-jss2', spaceId: 'sp-greenfield', name: 'JSS 2', classes: [{ id: 'cls-jss2-a', name: 'A' }, { id: 'cls-jss2-b', name: 'B' }] },
    {
      id: 'cg-sss1', spaceId: 'sp-greenfield', name: 'SSS 1',
      classes: [{ id: 'cls-sss1-sci', name: 'Science' }, { id: 'cls-sss1-art', name: 'Arts' }],
    },
    { id: 'cg-y7', spaceId: 'sp-hillcrest', name: 'Year 7', classes: [{ id: 'cls-y7-blue', name: 'Blue' }, { id: 'cls-y7-red', name: 'Red' }] },
  ];

  const subjects = [
    { id: 'subj-math', spaceId: 'sp-greenfield', name: 'Mathematics' },
    { id: 'subj-eng', spaceId: 'sp-greenfield', name: 'English Language' },
    { id: 'subj-bsci', spaceId: 'sp-greenfield', name: 'Basic Science' },
    { id: 'subj-civic', spaceId: 'sp-greenfield', name: 'Civic Education' },
    { id: 'subj-phy', spaceId: 'sp-greenfield', name: 'Physics' },
    { id: 'subj-gp', spaceId: 'sp-greenfield', name: 'General Paper' },
    { id: 'subj-hc-sci', spaceId: 'sp-hillcrest', name: 'Science' },
  ];

  const exams = [
    exam({
      id: 'ex-math-jss1', spaceId: 'sp-greenfield', examGroupId: 'eg-second-term', subjectId: 'subj-math',
      name: 'Mathematics — JSS 1', classIds: ['cls-jss1-a', 'cls-jss1-b'],
      startDate: day(-1), endDate: day(3, 17), duration: 60, totalTheoryMark: 10, showCalculator: true,
      showScoreOnSubmission: true, instruction: 'Answer all questions. Calculators are allowed.', questionsUpdatedAt: updated,
      questions: [
        ...sums('q-mj1', [[12, 15, '+'], [48, 19, '−'], [7, 8, '×'], [125, 75, '+'], [90, 36, '−'], [12, 11, '×'], [333, 444, '+'], [1000, 1, '−'], [9, 9, '×'], [64, 36, '+']], 2),
        { id: 'q-mj1-11', question: 'Show how you would share 84 oranges equally among 7 pupils.', type: 'theory', mark: 10, options: [] },
      ],
    }),
    exam({
      id: 'ex-eng-jss1', spaceId: 'sp-greenfield', examGroupId: 'eg-second-term', subjectId: 'subj-eng',
      name: 'English Language — JSS 1', classIds: ['cls-jss1-a', 'cls-jss1-b'],
      startDate: day(0, 7), endDate: day(2, 17), duration: 45, pin: '4821', hasPin: true, strictMode: true, maxWarningCount: 2,
      showCorrections: true, scoreNotification: true, questionsUpdatedAt: updated,
      sections: [
        {
          id: 'sec-eng-comp', name: 'Comprehension',
          instruction: 'Read the passage: "Kola woke early, fed the goats and walked the long road to school before the bell."',
        },
        { id: 'sec-eng-grammar', name: 'Grammar' },
      ],
      questions: [
        objective('q-ej1-01', 'Who fed the goats?', ['Kola', 'The teacher', 'Kola\'s sister', 'Nobody'], 0, 2, { section: 'sec-eng-comp' }),
        objective('q-ej1-02', 'When did Kola wake?', ['Early', 'At noon', 'Late', 'At night'], 1, 2, { section: 'sec-eng-comp' }),
        trueFalse('q-ej1-03', 'Kola rode a bicycle to school.', false, 1, { section: 'sec-eng-comp' }),
        objective('q-ej1-04', 'Choose the plural of "child".', ['children', 'childs', 'childes', 'child'], 2, 2, { section: 'sec-eng-grammar' }),
        objective('q-ej1-05', 'Pick the verb: "The dog barked loudly."', ['barked', 'dog', 'loudly', 'the'], 3, 2, { section: 'sec-eng-grammar' }),
        objective('q-ej1-06', 'Which word is an adjective?', ['tall', 'run', 'quickly', 'and'], 1, 2, { section: 'sec-eng-grammar' }),
        trueFalse('q-ej1-07', '"Their" and "there" mean the same thing.', false, 1, { section: 'sec-eng-grammar' }),
        trueFalse('q-ej1-08', 'A sentence begins with a capital letter.', true, 1, { section: 'sec-eng-grammar' }),
      ],
    }),
    exam({
      id: 'ex-bsci-jss2', spaceId: 'sp-greenfield', examGroupId: 'eg-second-term', subjectId: 'subj-bsci',
      name: 'Basic Science — JSS 2', classIds: ['cls-jss2-a', 'cls-jss2-b'],
      startDate: day(2), endDate: day(6, 17), duration: 40, questionsUpdatedAt: updated,
      questions: [
        objective('q-bs2-01', 'What does the circuit in the picture need to light the bulb?', ['A closed switch', 'A second bulb', 'More wire', 'Nothing'], 0, 2, { questionImage: `${MEDIA}/circuit.png` }),
        {
          id: 'q-bs2-02', question: 'Which part of the plant takes in water from the soil?', type: 'objective', mark: 2,
          options: [opt('Leaf', false, `${MEDIA}/plant-leaf.png`), opt('Root', true, `${MEDIA}/plant-root.png`), opt('Stem', false, `${MEDIA}/plant-stem.png`)],
        },
        trueFalse('q-bs2-03', 'Sound travels faster than light.', false),
        objective('q-bs2-04', 'Which of these is a source of light?', ['The sun', 'The moon', 'A mirror', 'A window'], 2),
        objective('q-bs2-05', 'Water freezes at', ['0 °C', '10 °C', '50 °C', '100 °C'], 1),
        trueFalse('q-bs2-06', 'Plants make food in their leaves.', true),
      ],
    }),
    exam({
      id: 'ex-civic-jss2', spaceId: 'sp-greenfield', examGroupId: 'eg-second-term', subjectId: 'subj-civic',
      name: 'Civic Education — JSS 2 (online)', classIds: ['cls-jss2-a', 'cls-jss2-b'], isOffline: false,
      startDate: day(-1), endDate: day(4, 17), duration: 30, questionsUpdatedAt: updated,
      questions: [
        objective('q-cv2-01', 'Who makes laws in a democracy?', ['The legislature', 'The police', 'The courts', 'The army'], 0),
        trueFalse('q-cv2-02', 'Voting is a civic duty.', true),
      ],
    }),
    exam({
      id: 'ex-all-types', spaceId: 'sp-greenfield', examGroupId: 'eg-mock', subjectId: 'subj-gp',
      name: 'General Paper — every question type', classIds: ['cls-sss1-sci', 'cls-sss1-art', 'cls-jss2-a'],
      startDate: day(-2), endDate: day(5, 17), duration: 90, totalTheoryMark: 12, showScoreOnSubmission: true,
      shuffleCBTQuestions: true, instruction: 'This paper has three sections. Answer every question.',
      assets: { examTemplates: ['modern', 'classic'] }, questionsUpdatedAt: day(-3, 9),
      sections: [
        { id: 'sec-gp-a', name: 'Section A: Choose and judge', instruction: 'Answer all questions in this section.' },
        { id: 'sec-gp-b', name: 'Section B: Written answers', instruction: 'Write clearly; your teacher marks this section.' },
        { id: 'sec-gp-c', name: 'Section C: Interactive' },
      ],
      questions: [
        objective('q-gp-01', 'Which planet is known as the Red Planet?', ['Mars', 'Venus', 'Jupiter', 'Saturn'], 1, 2, { section: 'sec-gp-a' }),
        trueFalse('q-gp-02', 'Water boils at 100 °C at sea level.', true, 1, { section: 'sec-gp-a' }),
        {
          id: 'q-gp-03', question: 'Which school club would you most like to join?', type: 'poll', section: 'sec-gp-a',
          options: [opt('Debate'), opt('Science'), opt('Drama'), opt('Sports')],
        },
        {
          id: 'q-gp-04', question: 'Explain how the water cycle keeps rivers flowing in the dry season.', type: 'theory',
          mark: 10, options: [], section: 'sec-gp-b',
        },
        { id: 'q-gp-05', question: 'Name the capital city of Nigeria.', type: 'subjective', mark: 2, options: [opt('Abuja', true)], section: 'sec-gp-b' },
        {
          id: 'q-gp-06', question: 'Put the stages of a butterfly\'s life in order.', type: 'puzzle', mark: 3, section: 'sec-gp-c',
          options: [opt('Egg'), opt('Caterpillar'), opt('Pupa'), opt('Adult')],
        },
        {
          id: 'q-gp-07', question: 'Place a pin on the heart.', type: 'pin_on_image', mark: 2, section: 'sec-gp-c',
          questionImage: `${MEDIA}/torso.png`, options: [opt('{"x":0.45,"y":0.38}', true)],
        },
        {
          id: 'q-gp-08', question: 'Estimate the boiling point of water in °F.', type: 'slider', mark: 2, section: 'sec-gp-c',
          options: [opt('0'), opt('300'), opt('1'), opt('212', true)],
        },
        {
          id: 'q-gp-09', question: 'Sort each animal into its group.', type: 'categorize', mark: 4, section: 'sec-gp-c',
          options: [opt('Mammal::Whale', true), opt('Mammal::Bat', true), opt('Bird::Penguin', true), opt('Reptile::Gecko', true)],
        },
        {
          id: 'q-gp-10', question: 'Match each country to its capital.', type: 'match', mark: 3, section: 'sec-gp-c',
          options: [opt('Ghana::Accra', true), opt('Kenya::Nairobi', true), opt('Egypt::Cairo', true)],
        },
        {
          id: 'q-gp-11', question: 'Which picture shows a plant cell?', type: 'objective', mark: 2, section: 'sec-gp-a',
          options: [opt('A', true, `${MEDIA}/cell.png`), opt('B', false, `${MEDIA}/leaf.png`), opt('C', false, `${MEDIA}/diagram.svg`)],
        },
        {
          id: 'q-gp-12', question: 'Which continent is shaded on the map?', type: 'objective', mark: 2, section: 'sec-gp-a',
          questionImage: `${MEDIA}/chart`, options: [opt('Africa', true), opt('Asia'), opt('Europe')],
        },
      ],
    }),
    exam({
      id: 'ex-phy-sss1', spaceId: 'sp-greenfield', examGroupId: 'eg-mock', subjectId: 'subj-phy',
      name: 'Physics Mock — SSS 1', classIds: ['cls-sss1-sci'],
      startDate: day(-9), endDate: day(-1, 17), duration: 50, questionsUpdatedAt: day(-12, 10),
      questions: [
        objective('q-ps1-01', 'The unit of force is the', ['newton', 'joule', 'watt', 'pascal'], 2),
        objective('q-ps1-02', 'Speed is distance divided by', ['time', 'mass', 'force', 'area'], 0),
        objective('q-ps1-03', 'Which is a vector quantity?', ['velocity', 'mass', 'time', 'temperature'], 3),
        objective('q-ps1-04', 'A triangle\'s angles add up to', ['180°', '90°', '270°', '360°'], 1, 2, { questionImage: `${MEDIA}/triangle.png` }),
        trueFalse('q-ps1-05', 'Friction always opposes motion.', true),
      ],
    }),
    exam({
      id: 'ex-math-mock-jss2', spaceId: 'sp-greenfield', examGroupId: 'eg-mock', subjectId: 'subj-math',
      name: 'Mathematics Mock — JSS 2 (withdrawn)', classIds: ['cls-jss2-a', 'cls-jss2-b'], enabled: false,
      startDate: day(1), endDate: day(3, 17), duration: 60, questionsUpdatedAt: day(-4, 16),
      questions: sums('q-mm2', [[14, 14, '×'], [250, 125, '−'], [17, 26, '+'], [6, 13, '×'], [301, 99, '+']], 4),
    }),
    exam({
      id: 'ex-math-first-jss1', spaceId: 'sp-greenfield', examGroupId: 'eg-first-term', subjectId: 'subj-math',
      name: 'Mathematics — JSS 1, first term', classIds: ['cls-jss1-a', 'cls-jss1-b'],
      startDate: day(-60), endDate: day(-56, 17), duration: 60, questionsUpdatedAt: day(-70, 11),
      questions: sums('q-mf1', [[3, 4, '+'], [10, 6, '−'], [5, 5, '×'], [20, 22, '+']], 5),
    }),
    exam({
      id: 'ex-hc-sci-y7', spaceId: 'sp-hillcrest', examGroupId: 'eg-hc-midterm', subjectId: 'subj-hc-sci',
      name: 'Science — Year 7', classIds: ['cls-y7-blue', 'cls-y7-red'],
      startDate: day(-1), endDate: day(1, 17), duration: 35, questionsUpdatedAt: day(-8, 12),
      questions: [
        objective('q-hs7-01', 'Which gas do plants take in?', ['Carbon dioxide', 'Oxygen', 'Helium', 'Nitrogen'], 0),
        objective('q-hs7-02', 'The map shows which body of water?', ['A river', 'A desert', 'A mountain', 'A forest'], 1, 2, { questionImage: `${MEDIA}/map.png` }),
        trueFalse('q-hs7-03', 'The heart pumps blood.', true),
      ],
    }),
    // An exam as a small school leaves it: no subject, no date window, never edited.
    exam({
      id: 'ex-hc-reading-y7', spaceId: 'sp-hillcrest', examGroupId: 'eg-hc-midterm', subjectId: '',
      name: 'Reading check — Year 7', classIds: ['cls-y7-blue', 'cls-y7-red'], duration: 20,
      questions: [
        objective('q-hr7-01', 'Which word rhymes with "cat"?', ['hat', 'cup', 'sun', 'pen'], 2),
        trueFalse('q-hr7-02', '"Quickly" is an adverb.', true),
      ],
    }),
  ];

  const examIds = (group) => exams.filter((e) => e.examGroupId === group).map((e) => e.id);
  const examGroups = [
    {
      id: 'eg-second-term', spaceId: 'sp-greenfield', name: 'Second Term Examinations', groupEnabled: true,
      description: 'End-of-term papers for JSS 1 and JSS 2', sessionId: 'ses-2025-2026', termId: 'term-2',
      examIds: examIds('eg-second-term'),
    },
    { id: 'eg-mock', spaceId: 'sp-greenfield', name: 'Mock Examinations', groupEnabled: true, sessionId: 'ses-2025-2026', termId: 'term-2', examIds: examIds('eg-mock') },
    {
      id: 'eg-first-term', spaceId: 'sp-greenfield', name: 'First Term Examinations', groupEnabled: false,
      description: 'Closed', sessionId: 'ses-2025-2026', termId: 'term-1', examIds: examIds('eg-first-term'),
    },
    { id: 'eg-hc-midterm', spaceId: 'sp-hillcrest', name: 'Midterm Assessments', groupEnabled: true, examIds: examIds('eg-hc-midterm') },
  ];

  const greenfieldClasses = ['cls-jss1-a', 'cls-jss1-b', 'cls-jss2-a', 'cls-jss2-b', 'cls-sss1-sci', 'cls-sss1-art'];
  const roster = [
    ...students('sp-greenfield', greenfieldClasses, 6, 0),
    ...students('sp-hillcrest', ['cls-y7-blue', 'cls-y7-red'], 3, 36),
  ];

  const questionBanks = [
    {
      subjectId: 'subj-math',
      items: bank('qb-math', [
        ...sums('x', [[2, 3, '+'], [9, 4, '−'], [6, 7, '×'], [15, 15, '+'], [81, 27, '−'], [11, 12, '×'], [45, 55, '+'], [70, 35, '−'], [8, 8, '×'], [19, 23, '+']], 1),
        ...sums('x', [[102, 98, '+'], [64, 16, '−'], [13, 3, '×'], [250, 250, '+'], [99, 9, '−'], [25, 4, '×'], [77, 23, '+'], [56, 28, '−'], [12, 12, '×'], [38, 62, '+']], 1),
        ...Array.from({ length: 10 }, (_, i) => trueFalse('x', `${(i + 2) * 2} is an even number.`, true)),
      ]),
    },
    {
      subjectId: 'subj-eng',
      items: bank('qb-eng', [
        objective('x', 'Choose the synonym of "happy".', ['glad', 'sad', 'angry', 'tired'], 1, 1),
        objective('x', 'Choose the antonym of "ancient".', ['modern', 'old', 'aged', 'early'], 2, 1),
        objective('x', 'Which is spelt correctly?', ['necessary', 'neccessary', 'necesary', 'neccesary'], 0, 1),
        objective('x', 'The past tense of "go" is', ['went', 'goed', 'gone', 'going'], 3, 1),
        objective('x', 'A group of lions is called a', ['pride', 'flock', 'herd', 'swarm'], 1, 1),
        trueFalse('x', '"Quickly" is an adverb.', true),
        trueFalse('x', '"Beautiful" is a verb.', false),
        objective('x', 'Choose the noun: "The girl sang."', ['girl', 'sang', 'the', 'none'], 0, 1),
        objective('x', 'The plural of "mouse" is', ['mice', 'mouses', 'mices', 'meese'], 2, 1),
        objective('x', 'Fill in: "She ___ to school daily."', ['walks', 'walk', 'walking', 'walken'], 3, 1),
        trueFalse('x', 'A question ends with a question mark.', true),
        objective('x', 'Which is a pronoun?', ['they', 'table', 'green', 'softly'], 1, 1),
      ]),
    },
    {
      subjectId: 'subj-bsci',
      items: bank('qb-bsci', [
        objective('x', 'Which organ do we breathe with?', ['lungs', 'liver', 'kidneys', 'stomach'], 0, 1),
        objective('x', 'Which part of a plant holds it in the soil?', ['root', 'leaf', 'flower', 'fruit'], 1, 1, { questionImage: `${MEDIA}/plant-root.png` }),
        trueFalse('x', 'The sun is a star.', true),
        trueFalse('x', 'Fish breathe with lungs.', false),
        objective('x', 'Ice is water in which state?', ['solid', 'liquid', 'gas', 'plasma'], 2, 1),
        objective('x', 'Which of these is a mammal?', ['goat', 'lizard', 'frog', 'shark'], 3, 1),
        objective('x', 'What do bees make?', ['honey', 'milk', 'silk', 'wax paper'], 0, 1),
        trueFalse('x', 'Magnets attract wood.', false),
      ]),
    },
  ];

  return { accounts, spaces, classGroups, subjects, examGroups, exams, students: roster, questionBanks };
}

// Turns every "${MEDIA}" in the hall's texts into the stand-in's own media address.
export function resolveMedia(value, base) {
  if (typeof value === 'string') return value.split(MEDIA).join(base);
  if (Array.isArray(value)) return value.map((v) => resolveMedia(v, base));
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, resolveMedia(v, base)]));
  }
  return value;
}
