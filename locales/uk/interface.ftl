not-found = 404
page-not-found = Сторінку не знайдено.
search = Пошук
post = Створити
messaging = Чати
profile = Профіль
language = Мова
notifications = Сповіщення
settings = Налаштування
language-description = Оберіть мову інтерфейсу застосунку.
type-to-filter = Введіть для фільтрування…
no-languages-match = Немає відповідних мов
language-switching = Завантажується мова: { $language }…
language-load-failed = Не вдалося завантажити мову: { $language }. Поки що сторінка залишається поточною мовою.
language-load-incomplete = Не вдалося завантажити частину текстів сторінки, тож вони можуть показуватися іншою мовою.
language-load-retry = Спробувати ще раз
app-name = Meetwisp
home-title = Головна
language-selector-title = Вибір мови
language-page-title = Мови
not-found-title = Сторінку не знайдено
authentication = Вхід
hobby-step-label = Хобі для вашого оголошення
hobby-step-custom-placeholder = Нове хобі
hobby-step-custom-error = Введіть назву хобі
hobby-step-custom-too-short = { $min ->
    [one] Назва хобі має містити щонайменше { $min } символ
    [few] Назва хобі має містити щонайменше { $min } символи
   *[many] Назва хобі має містити щонайменше { $min } символів
}
hobby-step-cancel = Скасувати
hobby-step-remove = Прибрати { $hobby }
hobby-step-search-placeholder = Почніть вводити, щоб знайти хобі...
hobby-step-nothing-found = Нічого не знайдено —
hobby-step-add-your-own = Додайте своє
hobby-step-next = Далі
describe-step-title-label = Заголовок
describe-step-title-placeholder = наприклад, Шукаю компанію для походів
describe-step-title-error = Введіть заголовок оголошення
describe-step-title-too-short = { $min ->
    [one] Заголовок має містити щонайменше { $min } символ
    [few] Заголовок має містити щонайменше { $min } символи
   *[many] Заголовок має містити щонайменше { $min } символів
}
describe-step-desc-label = Опис
describe-step-desc-placeholder = Опишіть, що ви шукаєте — час, рівень досвіду, чим це цікаво...
describe-step-desc-error = Додайте опис
describe-step-desc-too-short = { $min ->
    [one] Опис має містити щонайменше { $min } символ
    [few] Опис має містити щонайменше { $min } символи
   *[many] Опис має містити щонайменше { $min } символів
}
describe-step-previous = Назад
describe-step-next = Далі
location-step-map-stub = Мапа
location-step-click-to-place = Натисніть на мапу, щоб поставити позначку
location-step-description = Натисніть на мапу або введіть адресу нижче, щоб указати чи змінити місце
location-step-use-current = Поточне місце
location-step-input-placeholder = Введіть адресу
location-step-previous = Назад
location-step-next = Далі
location-step-position-unavailable = Місцезнаходження пристрою недоступне
location-step-zoom-in = Наблизити
location-step-zoom-out = Віддалити
location-step-marker = Вибране місце
location-step-map-library = Бібліотека JavaScript для інтерактивних мап
image-step-drop-here = Перетягніть зображення сюди
image-step-drag-n-drop = Перетягніть зображення або натисніть, щоб вибрати файл
image-step-file-types = PNG, JPG або WebP — до { $megabytes } МБ
image-step-optional = Необов'язково: можна опублікувати без зображення
image-step-cropped-preview-alt = Обрізаний попередній перегляд
image-step-crop-applied = Обрізання застосовано
image-step-adjust-crop = Змінити область обрізання
image-step-remove-image = Видалити зображення
image-step-preview-alt = Попередній перегляд
image-step-aspect-ratio = 16:9
image-step-instructions = Перетягуйте, щоб зсунути, тягніть за кути, щоб змінити розмір — пропорції 16:9
image-step-crop-area = Область кадрування
image-step-crop-keys = Стрілки зсувають область; Shift зі стрілкою змінює її розмір
image-step-apply-crop = Застосувати обрізання
image-step-previous = Назад
image-step-submit = Надіслати
image-step-login-and-submit = Увійти й надіслати
image-step-submitting = Надсилання...
image-step-file-type-refused = Можна використовувати лише зображення PNG, JPG або WebP
image-step-file-too-large = Це фото завелике, щоб відкрити його тут (понад { $megabytes } МБ): виберіть менше фото або знімок екрана з ним
image-step-file-unreadable = Цей файл не вдається прочитати: виберіть зображення PNG, JPG або WebP
image-step-image-unencodable = Цей браузер не може підготувати зображення до надсилання; надішліть без зображення або скористайтеся іншим браузером

error-try-again = Щось пішло не так. Спробуйте ще раз трохи згодом.
error-server-unreachable = Не вдалося зв'язатися із сервером. Перевірте з'єднання та спробуйте ще раз.
error-draft-missing = Термін дії чернетки минув, або її не знайдено. Почніть знову з першого кроку.
error-draft-incomplete = У вашому оголошенні бракує кроку. Заповніть його та надішліть знову.
error-post-changed-elsewhere = Це оголошення змінили в іншому вікні. Завантажте його знову, щоб побачити, що буде опубліковано.
error-post-already-published = Це оголошення вже опубліковано.
error-reload-post = Завантажити оголошення знову
error-go-to-step = Перейти до кроку { $step }
error-point-without-place = У цій точці не відомо жодного місця. Виберіть місце на суходолі або знайдіть адресу.
error-image-unsupported = Це зображення не можна використати. Виберіть інше зображення PNG, JPG або WebP.
error-choose-another-image = Вибрати інше зображення
error-image-work-busy = Сервер зараз зайнятий іншими фотографіями. Надішліть ще раз трохи згодом.
error-hobby-not-found = Це хобі більше не доступне. Виконайте пошук знову й виберіть інше або додайте своє.
error-hobby-choice-refused = Не вдалося зберегти це хобі. Виберіть його знову в пошуку або введіть своє.
error-sign-in-needed = Увійдіть, щоб надіслати оголошення.
error-sign-in-unavailable = Вхід зараз недоступний. Спробуйте пізніше.
error-sign-in-check-failed = Не вдалося перевірити ваш вхід. Спробуйте ще раз.
error-hobby-search-failed = Зараз не можна шукати хобі. Спробуйте ще раз трохи згодом.
error-address-lookup-failed = Зараз не можна знайти адресу. Спробуйте ще раз трохи згодом.

post-creation-step-1-title = Розмістіть оголошення на meetwisp у вашому районі
post-creation-step-1-description = Оберіть хобі, якого стосується оголошення
post-creation-step-2-title = Опишіть оголошення
post-creation-step-2-description = Дайте оголошенню заголовок і розкажіть, що ви шукаєте
post-creation-step-3-title = Укажіть місце
post-creation-step-3-description = Оберіть, де ви хотіли б зустрітися; точне місце на сайті не показується
post-creation-step-4-title = Додайте зображення
post-creation-step-4-description = Зображення робить оголошення помітнішим; можна опублікувати й без нього
post-creation-step-counter = Крок { $current } / { $total }
post-confirmation-title = Оголошення надіслано на перевірку
post-confirmation-description = Ми надішлемо сповіщення, коли воно пройде модерацію й буде опубліковане.
post-confirmation-pending-badge = На перевірці
post-confirmation-view-search = Перейти до пошуку
post-confirmation-create-another = Нове оголошення
post-confirmation-profile = Мій профіль

summary-hobby = Хобі
summary-title = Заголовок
summary-description = Опис
summary-location = Місце
summary-your-post-so-far = Ваше оголошення
