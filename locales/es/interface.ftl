not-found = 404
page-not-found = Página no encontrada.
search = Buscar
post = Publicar
messaging = Mensajes
profile = Perfil
language = Idioma
notifications = Notificaciones
settings = Ajustes
language-description = Elige el idioma de la interfaz de la aplicación.
type-to-filter = Escribe para filtrar…
no-languages-match = Ningún idioma coincide
language-switching = Cargando { $language }…
language-load-failed = No se pudo cargar { $language }. Por ahora la página sigue en el idioma actual.
language-load-incomplete = No se pudieron cargar algunos textos de esta página; puede que aparezcan en otro idioma.
language-load-retry = Reintentar
app-name = Meetwisp
home-title = Inicio
language-selector-title = Seleccionar idioma
language-page-title = Idiomas
not-found-title = Página no encontrada
authentication = Autenticación
hobby-step-label = Afición para asociar a tu publicación
hobby-step-custom-placeholder = Afición a añadir
hobby-step-custom-error = Introduce el nombre de una afición
hobby-step-custom-too-short = { $min ->
    [one] El nombre de la afición debe tener al menos { $min } carácter
   *[other] El nombre de la afición debe tener al menos { $min } caracteres
}
hobby-step-cancel = Cancelar
hobby-step-remove = Quitar { $hobby }
hobby-step-search-placeholder = Escribe para buscar aficiones...
hobby-step-nothing-found = No se encontró nada —
hobby-step-add-your-own = Añade la tuya
hobby-step-next = Siguiente
describe-step-title-label = Título
describe-step-title-placeholder = p. ej. Busco compañero de senderismo
describe-step-title-error = Introduce un título para tu publicación
describe-step-title-too-short = { $min ->
    [one] El título debe tener al menos { $min } carácter
   *[other] El título debe tener al menos { $min } caracteres
}
describe-step-desc-label = Descripción
describe-step-desc-placeholder = Describe lo que buscas: horarios, nivel de experiencia, qué lo hace divertido...
describe-step-desc-error = Añade una descripción
describe-step-desc-too-short = { $min ->
    [one] La descripción debe tener al menos { $min } carácter
   *[other] La descripción debe tener al menos { $min } caracteres
}
describe-step-previous = Anterior
describe-step-next = Siguiente
location-step-map-stub = Mapa
location-step-click-to-place = Haz clic en el mapa para colocar el marcador
location-step-description = Haz clic en el mapa o introduce una dirección abajo para fijar o cambiar la ubicación
location-step-use-current = Usar la actual
location-step-input-placeholder = Introduce una dirección
location-step-previous = Anterior
location-step-next = Siguiente
location-step-position-unavailable = La posición de tu dispositivo no está disponible
location-step-zoom-in = Acercar
location-step-zoom-out = Alejar
location-step-marker = Lugar elegido
location-step-map-library = Una biblioteca de JavaScript para mapas interactivos
image-step-drop-here = Suelta la imagen aquí
image-step-drag-n-drop = Arrastra y suelta una imagen o haz clic para buscarla
image-step-file-types = PNG, JPG o WebP — máx. { $megabytes } MB
image-step-optional = Opcional: puedes publicar sin imagen
image-step-cropped-preview-alt = Vista previa recortada
image-step-crop-applied = Recorte aplicado
image-step-adjust-crop = Ajustar el área de recorte
image-step-remove-image = Quitar la imagen
image-step-preview-alt = Vista previa
image-step-aspect-ratio = 16:9
image-step-instructions = Arrastra para mover, usa las esquinas para cambiar el tamaño — proporción fija 16:9
image-step-crop-area = Área de recorte
image-step-crop-keys = Las flechas mueven el área; Mayús con una flecha cambia su tamaño
image-step-apply-crop = Aplicar recorte
image-step-previous = Anterior
image-step-submit = Enviar
image-step-login-and-submit = Inicia sesión y envía
image-step-submitting = Enviando...
image-step-file-type-refused = Solo se pueden usar imágenes PNG, JPG o WebP
image-step-file-too-large = Esta foto es demasiado grande para abrirla aquí (más de { $megabytes } MB): elige una foto más pequeña o una captura de pantalla de ella
image-step-file-unreadable = No se puede leer este archivo: elige una imagen PNG, JPG o WebP
image-step-image-unencodable = Este navegador no puede preparar la imagen para enviarla; envía sin imagen o usa otro navegador

error-try-again = Algo salió mal. Inténtalo de nuevo en un momento.
error-server-unreachable = No se pudo contactar con el servidor. Comprueba tu conexión e inténtalo de nuevo.
error-draft-missing = Tu borrador ha caducado o no se ha encontrado. Empieza de nuevo desde el primer paso.
error-draft-incomplete = Falta un paso de tu publicación. Complétalo y vuelve a enviarla.
error-post-changed-elsewhere = Esta publicación se cambió en otra ventana. Vuelve a cargarla para ver lo que se publicará.
error-post-already-published = Esta publicación ya se ha publicado.
error-reload-post = Volver a cargar la publicación
error-go-to-step = Ir al paso { $step }
error-point-without-place = No se conoce ningún lugar en este punto. Elige un lugar en tierra firme o busca una dirección.
error-image-unsupported = Esta imagen no se puede usar. Elige otra imagen PNG, JPG o WebP.
error-choose-another-image = Elegir otra imagen
error-image-work-busy = El servidor está ocupado con otras fotos ahora mismo. Vuelve a enviarla en un momento.
error-hobby-not-found = Este hobby ya no está disponible. Busca de nuevo y elige otro, o añade el tuyo.
error-hobby-choice-refused = No se pudo guardar este hobby. Elígelo de nuevo en la búsqueda o escribe el tuyo.
error-sign-in-needed = Inicia sesión para enviar tu publicación.
error-sign-in-unavailable = El inicio de sesión no está disponible ahora. Inténtalo más tarde.
error-sign-in-check-failed = No se pudo comprobar tu sesión en este momento. Inténtalo de nuevo.
error-hobby-search-failed = Ahora no se pueden buscar hobbies. Inténtalo de nuevo en un momento.
error-address-lookup-failed = Ahora no se pueden buscar direcciones. Inténtalo de nuevo en un momento.

post-creation-step-1-title = Publica en meetwisp en tu zona
post-creation-step-1-description = Elige la afición de la que trata tu publicación
post-creation-step-2-title = Describe tu publicación
post-creation-step-2-description = Ponle un título a tu publicación y cuenta a los demás qué buscas
post-creation-step-3-title = Indica la ubicación
post-creation-step-3-description = Elige dónde te gustaría quedar; la ubicación exacta no se muestra en el sitio
post-creation-step-4-title = Añade una imagen
post-creation-step-4-description = Una imagen hace que tu publicación destaque; también puedes publicar sin ella
post-creation-step-counter = Paso { $current } / { $total }
post-confirmation-title = Publicación enviada para revisión
post-confirmation-description = Te avisaremos cuando supere la moderación y se publique.
post-confirmation-pending-badge = Pendiente de revisión
post-confirmation-view-search = Ir a la búsqueda
post-confirmation-create-another = Crear otra publicación
post-confirmation-profile = Mi perfil

summary-hobby = Afición
summary-title = Título
summary-description = Descripción
summary-location = Ubicación
summary-your-post-so-far = Tu publicación hasta ahora
