not-found = 404
page-not-found = Страница не найдена.
search = Поиск
post = Создать
messaging = Сообщения
profile = Профиль
language = Язык
notifications = Уведомления
settings = Настройки
language-description = Выберите язык интерфейса приложения.
type-to-filter = Введите для фильтрации…
no-languages-match = Нет подходящих языков
language-switching = Загружается язык: { $language }…
language-load-failed = Не удалось загрузить язык: { $language }. Пока страница остаётся на текущем языке.
language-load-incomplete = Не удалось загрузить часть текстов страницы, поэтому они могут отображаться на другом языке.
language-load-retry = Повторить
app-name = Meetwisp
home-title = Главная
language-selector-title = Выбор языка
language-page-title = Языки
not-found-title = Страница не найдена
authentication = Вход
hobby-step-label = Хобби для вашего объявления
hobby-step-custom-placeholder = Новое хобби
hobby-step-custom-error = Введите название хобби
hobby-step-custom-too-short = { $min ->
    [one] Название хобби должно содержать не менее { $min } символа
    [few] Название хобби должно содержать не менее { $min } символов
   *[many] Название хобби должно содержать не менее { $min } символов
}
hobby-step-cancel = Отмена
hobby-step-remove = Убрать { $hobby }
hobby-step-search-placeholder = Введите, чтобы найти хобби...
hobby-step-nothing-found = Ничего не найдено —
hobby-step-add-your-own = Добавьте своё
hobby-step-next = Далее
describe-step-title-label = Заголовок
describe-step-title-placeholder = например, Ищу компанию для походов
describe-step-title-error = Введите заголовок объявления
describe-step-title-too-short = { $min ->
    [one] Заголовок должен содержать не менее { $min } символа
    [few] Заголовок должен содержать не менее { $min } символов
   *[many] Заголовок должен содержать не менее { $min } символов
}
describe-step-desc-label = Описание
describe-step-desc-placeholder = Опишите, что вы ищете — время, уровень опыта, чем это интересно...
describe-step-desc-error = Добавьте описание
describe-step-desc-too-short = { $min ->
    [one] Описание должно содержать не менее { $min } символа
    [few] Описание должно содержать не менее { $min } символов
   *[many] Описание должно содержать не менее { $min } символов
}
describe-step-previous = Назад
describe-step-next = Далее
location-step-map-stub = Карта
location-step-click-to-place = Нажмите на карту, чтобы поставить метку
location-step-description = Нажмите на карту или введите адрес ниже, чтобы указать или изменить место
location-step-use-current = Текущее место
location-step-input-placeholder = Введите адрес
location-step-previous = Назад
location-step-next = Далее
location-step-position-unavailable = Местоположение устройства недоступно
location-step-zoom-in = Приблизить
location-step-zoom-out = Отдалить
location-step-marker = Выбранное место
location-step-map-library = Библиотека JavaScript для интерактивных карт
image-step-drop-here = Перетащите изображение сюда
image-step-drag-n-drop = Перетащите изображение или нажмите, чтобы выбрать файл
image-step-file-types = PNG, JPG или WebP — до { $megabytes } МБ
image-step-optional = Необязательно: можно опубликовать без изображения
image-step-cropped-preview-alt = Обрезанный предпросмотр
image-step-crop-applied = Обрезка применена
image-step-adjust-crop = Изменить область обрезки
image-step-remove-image = Удалить изображение
image-step-preview-alt = Предпросмотр
image-step-aspect-ratio = 16:9
image-step-instructions = Перетаскивайте, чтобы сдвинуть, тяните за углы, чтобы изменить размер — пропорции 16:9
image-step-crop-area = Область кадрирования
image-step-crop-keys = Стрелки сдвигают область; Shift со стрелкой меняет её размер
image-step-apply-crop = Применить обрезку
image-step-previous = Назад
image-step-submit = Отправить
image-step-login-and-submit = Войти и отправить
image-step-submitting = Отправка...
image-step-file-type-refused = Можно использовать только изображения PNG, JPG или WebP
image-step-file-too-large = Это фото слишком большое, чтобы открыть его здесь (больше { $megabytes } МБ): выберите фото поменьше или снимок экрана с ним
image-step-file-unreadable = Этот файл не удаётся прочитать: выберите изображение PNG, JPG или WebP
image-step-image-unencodable = Этот браузер не может подготовить изображение к отправке; отправьте без изображения или используйте другой браузер

error-try-again = Что-то пошло не так. Попробуйте ещё раз чуть позже.
error-server-unreachable = Не удалось связаться с сервером. Проверьте подключение и попробуйте ещё раз.
error-draft-missing = Срок действия черновика истёк, или он не найден. Начните заново с первого шага.
error-draft-incomplete = В вашем объявлении не хватает шага. Заполните его и отправьте снова.
error-post-changed-elsewhere = Это объявление изменили в другом окне. Загрузите его заново, чтобы увидеть, что будет опубликовано.
error-post-already-published = Это объявление уже опубликовано.
error-reload-post = Загрузить объявление заново
error-go-to-step = Перейти к шагу { $step }
error-point-without-place = В этой точке не известно ни одного места. Выберите место на суше или найдите адрес.
error-image-unsupported = Это изображение нельзя использовать. Выберите другое изображение PNG, JPG или WebP.
error-choose-another-image = Выбрать другое изображение
error-image-work-busy = Сервер сейчас занят другими фотографиями. Отправьте ещё раз чуть позже.
error-hobby-not-found = Это хобби больше недоступно. Выполните поиск снова и выберите другое или добавьте своё.
error-hobby-choice-refused = Не удалось сохранить это хобби. Выберите его снова в поиске или введите своё.
error-sign-in-needed = Войдите, чтобы отправить объявление.
error-sign-in-unavailable = Вход сейчас недоступен. Попробуйте позже.
error-sign-in-check-failed = Не удалось проверить ваш вход. Попробуйте ещё раз.
error-hobby-search-failed = Сейчас нельзя искать хобби. Попробуйте ещё раз чуть позже.
error-address-lookup-failed = Сейчас нельзя найти адрес. Попробуйте ещё раз чуть позже.

post-creation-step-1-title = Разместите объявление на meetwisp в вашем районе
post-creation-step-1-description = Выберите хобби, к которому относится объявление
post-creation-step-2-title = Опишите объявление
post-creation-step-2-description = Дайте объявлению заголовок и расскажите, кого или что вы ищете
post-creation-step-3-title = Укажите место
post-creation-step-3-description = Выберите, где вы хотели бы встретиться; точное место на сайте не показывается
post-creation-step-4-title = Добавьте изображение
post-creation-step-4-description = Изображение делает объявление заметнее; можно опубликовать и без него
post-creation-step-counter = Шаг { $current } / { $total }
post-confirmation-title = Объявление отправлено на проверку
post-confirmation-description = Мы пришлём уведомление, когда оно пройдёт модерацию и будет опубликовано.
post-confirmation-pending-badge = На проверке
post-confirmation-view-search = Перейти к поиску
post-confirmation-create-another = Новое объявление
post-confirmation-profile = Мой профиль

summary-hobby = Хобби
summary-title = Заголовок
summary-description = Описание
summary-location = Место
summary-your-post-so-far = Ваше объявление
